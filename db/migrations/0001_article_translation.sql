-- Linked translations: an article may name its translation in another language. A link is
-- stored in both directions (A -> B and B -> A), so either page finds its partner with one
-- lookup; the admin area writes and removes both rows in one transaction. No foreign keys, as
-- for article_tag: deleting an article removes its rows here in the same transaction.
CREATE TABLE IF NOT EXISTS article_translation (
  article_id BIGINT UNSIGNED NOT NULL,
  translation_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (article_id, translation_id),
  KEY article_translation_translation (translation_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
