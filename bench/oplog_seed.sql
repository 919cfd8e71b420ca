-- The operation log of `scripts/bench scale` and `scripts/bench purge`: @oplog records (at most 1,000,000) and
-- their index rows (each names one of @devices serials as its target), written by bulk statements over seed_n
-- (bench/seed_numbers.sql, loaded before it). Plain SQL that MySQL 8 and MariaDB both run. Loaded into a database
-- whose operation-log tables exist (the service, or `purge_lock --setup`, makes them).

-- Within the default keep days, so that the first retention run keeps them.
INSERT INTO oplog (oper_id, oper_name, action, cli_addr, props, timestamp, created)
  SELECT n % 50 + 1, CONCAT('oper', n % 50 + 1),
         ELT(n % 3 + 1, 'fw_ver_mgr', 'user_mgr', 'pub_fw_mgr'), '10.0.0.1',
         CONCAT('{"memo":"seed ', n, '","result":"success","target":"XS', LPAD(n * 10 % @devices, 10, '0'), '"}'),
         1700000000000 + (n * 7919) % 1000003 * 1000, NOW(3) - INTERVAL (n % 864000) SECOND
  FROM seed_n WHERE n < @oplog;
INSERT INTO oplog_idx (oplog_id, idx)
  SELECT id, JSON_UNQUOTE(JSON_EXTRACT(props, '$.target')) FROM oplog;
