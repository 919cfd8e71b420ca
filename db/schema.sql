-- Business tables the service expects to find; it never creates them itself.
-- Safe to load again on an existing database: every table is created only when missing.
-- Columns that the service reads into texts or numbers are NOT NULL with a default, because inserts often
-- name only a few columns and a NULL would break the next read of the row.
-- Loads on MySQL 8 (8.0.13 or later) and MariaDB alike: only syntax both document, so a TEXT column's default
-- is an expression in parentheses, the one form MySQL accepts there.

-- Field devices known to the service, found by their canonical serial number.
CREATE TABLE IF NOT EXISTS `device` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `serial` VARCHAR(64) NOT NULL,
  `distrib` BIGINT NOT NULL DEFAULT 0 COMMENT 'distributor.id of the owner',
  `servicer` VARCHAR(64) NOT NULL DEFAULT '' COMMENT 'id of the server holding the device, empty when free',
  `network` VARCHAR(128) NOT NULL DEFAULT '' COMMENT 'network joined; B:<id> for mesh nodes',
  `status` TINYINT NOT NULL DEFAULT 0 COMMENT '0 not activated, 1 activating, 2 activated',
  -- The serial upper-cased in a byte-wise collation, for the substring search: on ASCII text the column's
  -- case-insensitive LIKE and a byte-wise LIKE of the upper-cased text against an upper-cased printable-ASCII
  -- pattern find the same rows, and bytes compare several times faster than collation weights. NULL for a
  -- serial with any other character, which the search then compares in the column's own collation.
  -- A table made before it existed gets it with: ALTER TABLE device ADD COLUMN serial_key VARCHAR(64)
  --   CHARACTER SET ascii COLLATE ascii_bin GENERATED ALWAYS AS (IF(CHAR_LENGTH(serial) = LENGTH(serial),
  --   CONVERT(UPPER(serial) USING ascii), NULL)) STORED, ADD KEY idx_device_serial_key (serial_key, distrib, status)
  `serial_key` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin GENERATED ALWAYS AS
    (IF(CHAR_LENGTH(`serial`) = LENGTH(`serial`), CONVERT(UPPER(`serial`) USING ascii), NULL)) STORED,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_device_serial` (`serial`),
  -- Covers a substring search in the column's collation (serial) with its owner and status filters, read
  -- without touching the rows.
  KEY `idx_device_distrib` (`distrib`, `serial`, `status`),
  -- The same for the byte-wise search; its NULL entries, first in the index, are the serials compared in the
  -- collation.
  KEY `idx_device_serial_key` (`serial_key`, `distrib`, `status`),
  KEY `idx_device_servicer` (`servicer`),
  -- The nodes of one mesh network.
  KEY `idx_device_network` (`network`),
  -- Devices of one status, newest first (the key ends in the primary key).
  KEY `idx_device_status` (`status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Devices per owner and status, kept by the triggers below in the transaction that changes a device, so that
-- the console's totals read a few rows instead of counting a million. A change counts in a slot of its device's
-- id, which spreads concurrent changes of one owner's devices over several rows, within the group of slots of
-- the server that makes it (its host and port): on a multi-primary cluster two nodes then never write the same
-- row, which would fail one of the two transactions at certification. A count is the sum over its slots; nodes
-- whose host and port fall in one group share its rows, which costs only those conflicts.
CREATE TABLE IF NOT EXISTS `device_tally` (
  `distrib` BIGINT NOT NULL,
  `status` TINYINT NOT NULL,
  `slot` TINYINT NOT NULL,
  `n` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`distrib`, `status`, `slot`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Each trigger is one statement (no compound body, so any client loads this file without a delimiter change).
-- An update touches the tally only when the owner, status or id changes, and takes the two rows in key order,
-- so that two such updates cannot deadlock on them.
DROP TRIGGER IF EXISTS `device_tally_insert`;
CREATE TRIGGER `device_tally_insert` AFTER INSERT ON `device` FOR EACH ROW
  INSERT INTO `device_tally` (`distrib`, `status`, `slot`, `n`) VALUES (NEW.`distrib`, NEW.`status`,
    NEW.`id` % 8 + 8 * (CRC32(CONCAT(@@hostname, ':', @@port)) % 15), 1)
  ON DUPLICATE KEY UPDATE `n` = `n` + 1;
DROP TRIGGER IF EXISTS `device_tally_delete`;
CREATE TRIGGER `device_tally_delete` AFTER DELETE ON `device` FOR EACH ROW
  INSERT INTO `device_tally` (`distrib`, `status`, `slot`, `n`) VALUES (OLD.`distrib`, OLD.`status`,
    OLD.`id` % 8 + 8 * (CRC32(CONCAT(@@hostname, ':', @@port)) % 15), -1)
  ON DUPLICATE KEY UPDATE `n` = `n` - 1;
DROP TRIGGER IF EXISTS `device_tally_update`;
CREATE TRIGGER `device_tally_update` AFTER UPDATE ON `device` FOR EACH ROW
  INSERT INTO `device_tally` (`distrib`, `status`, `slot`, `n`)
  SELECT c.`distrib`, c.`status`, c.`slot`, c.`n` FROM (
    SELECT OLD.`distrib` AS `distrib`, OLD.`status` AS `status`,
      OLD.`id` % 8 + 8 * (CRC32(CONCAT(@@hostname, ':', @@port)) % 15) AS `slot`, -1 AS `n`
    UNION ALL SELECT NEW.`distrib`, NEW.`status`,
      NEW.`id` % 8 + 8 * (CRC32(CONCAT(@@hostname, ':', @@port)) % 15), 1) AS c
  WHERE OLD.`distrib` <> NEW.`distrib` OR OLD.`status` <> NEW.`status` OR OLD.`id` <> NEW.`id`
  ORDER BY c.`distrib`, c.`status`, c.`slot`
  ON DUPLICATE KEY UPDATE `n` = `device_tally`.`n` + VALUES(`n`);

-- Loading this file again recounts: the tally then matches the devices whatever happened before the triggers
-- (the recount keeps each owner's count in the slots of the ids, and empties the servers' other slots).
-- The recount adds to each count what it lacks, read in one statement, and the triggers only ever add too, so
-- devices may change while the file loads (a change made while the triggers were being replaced is found here).
INSERT INTO `device_tally` (`distrib`, `status`, `slot`, `n`)
  SELECT `distrib`, `status`, `slot`, `c` FROM (
    SELECT `distrib`, `status`, `slot`, SUM(`c`) AS `c` FROM (
      SELECT `distrib`, `status`, `id` % 8 AS `slot`, COUNT(*) AS `c` FROM `device` GROUP BY `distrib`, `status`, `id` % 8
      UNION ALL SELECT `distrib`, `status`, `slot`, -`n` FROM `device_tally`) AS d
    GROUP BY `distrib`, `status`, `slot`) AS e
  WHERE `c` <> 0
  ON DUPLICATE KEY UPDATE `n` = `device_tally`.`n` + VALUES(`n`);

-- Distributors; the id is their code from the ERP or an operator, never generated.
CREATE TABLE IF NOT EXISTS `distributor` (
  `id` BIGINT NOT NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `updated` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_distributor_updated` (`updated`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- App products whose secret a distributor's apps may present; rewritten as a whole when a distributor is saved.
-- `id` is only the primary key a Galera cluster needs to replicate rows; nothing reads it. A table made before
-- it existed gets it with: ALTER TABLE distrib_app ADD COLUMN id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY FIRST;
CREATE TABLE IF NOT EXISTS `distrib_app` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `distrib` BIGINT NOT NULL,
  `appid` VARCHAR(32) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_distrib_app_distrib` (`distrib`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- App product definitions.
CREATE TABLE IF NOT EXISTS `def_app` (
  `prod` VARCHAR(32) NOT NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `secret` CHAR(32) NOT NULL DEFAULT '',
  `seq` BIGINT NOT NULL DEFAULT 0 COMMENT 'listing order, highest first',
  PRIMARY KEY (`prod`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Release packages, one per product revision; registering a pair again only updates memo.
CREATE TABLE IF NOT EXISTS `rel_app` (
  `prod` VARCHAR(32) NOT NULL,
  `rev` BIGINT NOT NULL,
  `src` VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'package file name',
  `memo` TEXT NOT NULL DEFAULT (''),
  `creator` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `created` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`prod`, `rev`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Publications of a release; at most one per product revision.
CREATE TABLE IF NOT EXISTS `pub_app` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `prod` VARCHAR(32) NOT NULL,
  `rev` BIGINT NOT NULL,
  `creator` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `forced` TINYINT NOT NULL DEFAULT 0,
  `memo` TEXT NOT NULL DEFAULT (''),
  `updated` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_pub_app_prod_rev` (`prod`, `rev`),
  KEY `idx_pub_app_updated` (`updated`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Phones that receive a publication early. Keyed on the phone alone: a phone follows one publication at a
-- time, and listing it again moves it to the newer one.
CREATE TABLE IF NOT EXISTS `pub_app_user` (
  `pub_id` BIGINT NOT NULL,
  `phone` VARCHAR(64) NOT NULL,
  PRIMARY KEY (`phone`),
  KEY `idx_pub_app_user_pub` (`pub_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Navigation tree of the administration console; auth is a role set and needs the full unsigned 64 bits.
CREATE TABLE IF NOT EXISTS `menu` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `seq` INT NOT NULL DEFAULT 0,
  `url` VARCHAR(255) NOT NULL DEFAULT '',
  `parent` VARCHAR(255) NOT NULL DEFAULT '',
  `title` VARCHAR(128) NOT NULL DEFAULT '',
  `icon` VARCHAR(64) NOT NULL DEFAULT '',
  `auth` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Owned by the user-management service, which shares this database; here only so that a development
-- database is complete. This service reads id and name of _um_users and nothing of _um_realm.
CREATE TABLE IF NOT EXISTS `_um_users` (
  `id` BIGINT UNSIGNED NOT NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `_um_realm` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `tag` VARCHAR(64) NOT NULL DEFAULT '',
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_um_realm_tag` (`tag`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
