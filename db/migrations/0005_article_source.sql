-- Markdown articles: the source the author wrote, kept beside the article whose text holds its
-- rendered HTML (so every reader of article.text is unchanged). An article without a row here
-- is HTML, as every article was before. No foreign key, as for article_tag: deleting an article
-- removes its row in the same transaction.
CREATE TABLE IF NOT EXISTS article_source (
  article_id BIGINT UNSIGNED NOT NULL,
  format VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  source MEDIUMTEXT NOT NULL,
  PRIMARY KEY (article_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
