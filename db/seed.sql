-- The two languages; Russian is served on paths without a language segment. The author's row
-- is added by scripts/db.sh, which is given the password hash.
INSERT INTO language (id, url, title, is_default) VALUES
  (1, 'ru', 'Русский', 1),
  (2, 'en', 'English', 0);
