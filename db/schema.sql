-- quillbook schema for MariaDB 10.11.
-- utf8mb4 throughout; slugs and the user name compare byte for byte (utf8mb4_nopad_bin), so
-- letter-case variants of a path never match a stored row.

CREATE TABLE language (
  id TINYINT UNSIGNED NOT NULL,
  url VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  title VARCHAR(64) NOT NULL,
  is_default TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY language_url (url)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE article (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  url VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  publish_time DATETIME NOT NULL,
  title VARCHAR(1024) NOT NULL,
  image TEXT NULL,
  text MEDIUMTEXT NOT NULL,
  preview_text TEXT NULL,
  meta_keywords TEXT NULL,
  meta_desc TEXT NULL,
  is_active TINYINT(1) NOT NULL DEFAULT 0,
  language TINYINT UNSIGNED NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY article_language_url (language, url),
  KEY article_list (is_active, language, publish_time),
  KEY article_publish_time (publish_time),
  CONSTRAINT article_language FOREIGN KEY (language) REFERENCES language (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE tag (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  tag VARCHAR(255) NOT NULL,
  url VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY tag_url (url)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- No foreign keys: a tag is deleted while its links stay (the tag queries join them away), and
-- one tag given twice for an article yields two rows.
CREATE TABLE article_tag (
  article_id BIGINT UNSIGNED NOT NULL,
  tag_id BIGINT UNSIGNED NOT NULL,
  KEY article_tag_article (article_id, tag_id),
  KEY article_tag_tag (tag_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE "user" (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  username VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  password VARCHAR(255) NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY user_username (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
