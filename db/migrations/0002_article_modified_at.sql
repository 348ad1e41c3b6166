-- When an article was last saved in the admin area (UTC), for the feeds' "updated" and the
-- sitemap's lastmod. NULL for articles not saved since: readers of the column fall back to the
-- publish time.
ALTER TABLE article ADD COLUMN IF NOT EXISTS modified_at DATETIME NULL;
