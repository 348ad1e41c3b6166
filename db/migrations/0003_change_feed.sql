-- The change feed (CHANGE_POLL_INTERVAL): one row per admin change, written in the change's own
-- transaction, naming the page-cache keys it removed and the articles and tags it changed, as
-- JSON arrays. Every instance reads the rows after the last id it has read; rows older than a
-- day are deleted by the instances.
CREATE TABLE IF NOT EXISTS change_feed (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  created_at DATETIME(6) NOT NULL,
  cache_keys MEDIUMTEXT NOT NULL,
  article_ids TEXT NOT NULL,
  tag_ids TEXT NOT NULL,
  PRIMARY KEY (id),
  KEY change_feed_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
