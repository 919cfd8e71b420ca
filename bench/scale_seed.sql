-- The data sets of `scripts/bench scale`: @devices devices of 100 distributors and @gray gray-release rows (at
-- most 1,000,000 each; the operation log's rows come from bench/oplog_seed.sql), written by bulk statements over
-- seed_n (bench/seed_numbers.sql, loaded before it). Plain SQL that MySQL 8 and MariaDB both run. Loaded into a
-- database that holds the schema and whose firmware and operation-log tables exist (the service creates them at
-- its first start).

INSERT IGNORE INTO distributor (id, name)
  SELECT n + 1, CONCAT('Distributor ', n + 1) FROM seed_n WHERE n < 100;

-- Serials XS0000000000 …; every tenth device is free, the others served by a distributor; one in four is a mesh
-- node of an eight-node network.
INSERT IGNORE INTO device (serial, distrib, servicer, network, status)
  SELECT CONCAT('XS', LPAD(n, 10, '0')), n % 100 + 1,
         IF(n % 10 = 0, '', CAST((n * 7) % 100 + 1 AS CHAR)),
         IF(n % 4 = 0, CONCAT('B:', n DIV 32), CONCAT('N', n % 5000)),
         n % 3
  FROM seed_n WHERE n < @devices;

INSERT IGNORE INTO pub_fw_device (device_sn, board_sn, full_ver, network, updated)
  SELECT CONCAT('XS', LPAD(n * 10, 10, '0')), CONCAT('BD', LPAD(n, 10, '0')),
         CONCAT('2.', n % 7, '.0'), IF(n % 4 = 0, CONCAT('B:', n DIV 32), ''),
         NOW(3) - INTERVAL (n * 13) % 8640000 SECOND
  FROM seed_n WHERE n < @gray;
