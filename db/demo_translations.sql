-- Demo translation links (needs migration 0001_article_translation): the articles that exist in
-- both languages. Each link is written both ways; loading this twice changes nothing.
INSERT IGNORE INTO article_translation (article_id, translation_id) VALUES
  (1, 9), (9, 1),
  (4, 11), (11, 4),
  (5, 12), (12, 5);
