-- Old URLs of articles and tags (URL_REDIRECTS): a row per URL an article had in its language,
-- or a tag had (language 0: a tag's URL is the same in every language), naming the article or
-- tag by id. A request for an old URL is answered with a redirect to the URL its article or tag
-- has now, so a chain of renames always leads straight to the current one. A new article or
-- tag that takes an old URL removes its row; deleting an article or tag removes its rows in the
-- same transaction (no foreign key, as for article_tag).
CREATE TABLE IF NOT EXISTS url_redirect (
  kind VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  language TINYINT UNSIGNED NOT NULL,
  url VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  target_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (kind, language, url),
  KEY url_redirect_target (kind, target_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
