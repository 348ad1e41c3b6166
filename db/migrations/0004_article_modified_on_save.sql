-- Every save of an article in the admin area (an UPDATE that changes the row) records the time
-- in modified_at; new articles keep NULL until they are first edited. The session's time zone is
-- UTC, as for every other time the server writes.
ALTER TABLE article MODIFY modified_at DATETIME NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP;
