-- The plans of the console's list statements as the service sends them (sample values in place of the
-- parameters), printed by `scripts/bench scale` at the large size.
EXPLAIN SELECT IFNULL(SUM(c.n),0) FROM device_tally c INNER JOIN distributor t2 ON t2.id=c.distrib;
EXPLAIN SELECT t1.serial,t2.name AS distrib,t3.name AS servicer,t1.network,t1.status FROM (SELECT STRAIGHT_JOIN t1.id FROM device t1 FORCE INDEX (PRIMARY) INNER JOIN distributor t2 ON t2.id=t1.distrib ORDER BY t1.id DESC LIMIT 20 OFFSET 0) p STRAIGHT_JOIN device t1 ON t1.id=p.id INNER JOIN distributor t2 ON t2.id=t1.distrib LEFT JOIN distributor t3 ON t3.id=t1.servicer ORDER BY t1.id DESC;
EXPLAIN SELECT t1.serial,t2.name AS distrib,t3.name AS servicer,t1.network,t1.status FROM (SELECT STRAIGHT_JOIN t1.id FROM device t1 FORCE INDEX (idx_device_distrib) INNER JOIN distributor t2 ON t2.id=t1.distrib WHERE t1.distrib=7 ORDER BY t1.id DESC LIMIT 20 OFFSET 0) p STRAIGHT_JOIN device t1 ON t1.id=p.id INNER JOIN distributor t2 ON t2.id=t1.distrib LEFT JOIN distributor t3 ON t3.id=t1.servicer ORDER BY t1.id DESC;
EXPLAIN SELECT t1.serial,t2.name AS distrib,t3.name AS servicer,t1.network,t1.status FROM (SELECT STRAIGHT_JOIN t1.id FROM device t1 FORCE INDEX (idx_device_status) INNER JOIN distributor t2 ON t2.id=t1.distrib WHERE t1.status=1 ORDER BY t1.id DESC LIMIT 20 OFFSET 0) p STRAIGHT_JOIN device t1 ON t1.id=p.id INNER JOIN distributor t2 ON t2.id=t1.distrib LEFT JOIN distributor t3 ON t3.id=t1.servicer ORDER BY t1.id DESC;
EXPLAIN SELECT STRAIGHT_JOIN t1.id FROM device t1 FORCE INDEX (idx_device_distrib) INNER JOIN distributor t2 ON t2.id=t1.distrib WHERE t1.serial LIKE '%0012345%' ORDER BY t1.id DESC LIMIT 1001;
EXPLAIN SELECT STRAIGHT_JOIN t1.id FROM device t1 FORCE INDEX (idx_device_serial_key) INNER JOIN distributor t2 ON t2.id=t1.distrib WHERE t1.serial_key>='' AND t1.serial_key LIKE CAST('%0012345%' AS BINARY) LIMIT 1001;
EXPLAIN SELECT STRAIGHT_JOIN t1.id FROM device t1 FORCE INDEX (idx_device_serial_key) INNER JOIN distributor t2 ON t2.id=t1.distrib WHERE t1.serial_key IS NULL AND t1.serial LIKE '%0012345%' LIMIT 1001;
EXPLAIN SELECT t1.serial,t2.name AS distrib,t3.name AS servicer,t1.network,t1.status FROM device t1 INNER JOIN distributor t2 ON t2.id=t1.distrib LEFT JOIN distributor t3 ON t3.id=t1.servicer WHERE t1.id IN (12345,123450,123451) ORDER BY t1.id DESC;
EXPLAIN SELECT COUNT(*) FROM device t1 FORCE INDEX (idx_device_distrib) INNER JOIN distributor t2 ON t2.id=t1.distrib WHERE t1.serial LIKE '%0012345%';
EXPLAIN SELECT t1.serial,t2.name AS distrib,t3.name AS servicer,t1.network,t1.status FROM (SELECT STRAIGHT_JOIN t1.id FROM device t1 FORCE INDEX (idx_device_distrib) INNER JOIN distributor t2 ON t2.id=t1.distrib WHERE t1.serial LIKE '%0012345%' ORDER BY t1.id DESC LIMIT 20 OFFSET 0) p STRAIGHT_JOIN device t1 ON t1.id=p.id INNER JOIN distributor t2 ON t2.id=t1.distrib LEFT JOIN distributor t3 ON t3.id=t1.servicer ORDER BY t1.id DESC;
EXPLAIN SELECT serial,network FROM device WHERE network='B:7';
EXPLAIN SELECT COUNT(*) FROM device WHERE distrib=7;
EXPLAIN SELECT IFNULL(SUM(n),0) FROM `oplog_tally`;
EXPLAIN SELECT * FROM `oplog` ORDER BY timestamp DESC, id DESC LIMIT 20 OFFSET 0;
EXPLAIN SELECT * FROM `oplog` WHERE action IN ('user_mgr') ORDER BY timestamp DESC, id DESC LIMIT 20 OFFSET 0;
EXPLAIN SELECT * FROM `oplog` WHERE id IN (SELECT oplog_id FROM `oplog_idx` WHERE idx IN ('XS0000001230')) ORDER BY timestamp DESC, id DESC LIMIT 20 OFFSET 0;
EXPLAIN SELECT id FROM `oplog` WHERE created<NOW()-INTERVAL 30 DAY ORDER BY created LIMIT 1000 FOR UPDATE;
EXPLAIN DELETE FROM `oplog_idx` WHERE oplog_id IN (1,2,3);
EXPLAIN DELETE i FROM `oplog_idx` i LEFT JOIN `oplog` o ON o.id=i.oplog_id WHERE i.id>=0 AND i.id<10000 AND o.id IS NULL;
EXPLAIN SELECT IFNULL(SUM(n),0) FROM `pub_fw_device_tally`;
EXPLAIN SELECT device_sn as sn, full_ver as ver, network FROM pub_fw_device ORDER BY updated DESC LIMIT 20 OFFSET 0;
