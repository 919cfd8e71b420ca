-- The numbers 0 to 999,999 in the temporary table seed_n (a cross join of digits, no client loop), for the bulk
-- seeds of `scripts/bench` (bench/scale_seed.sql, bench/oplog_seed.sql), which are loaded after it in the same
-- session; the table goes with the session. Plain SQL that MySQL 8 and MariaDB both run.

CREATE TEMPORARY TABLE seed_digit (d INT NOT NULL PRIMARY KEY);
INSERT INTO seed_digit VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);
CREATE TEMPORARY TABLE seed_n (n INT NOT NULL PRIMARY KEY);
INSERT INTO seed_n
  SELECT a.d + 10*b.d + 100*c.d + 1000*e.d + 10000*f.d + 100000*g.d
  FROM seed_digit a, seed_digit b, seed_digit c, seed_digit e, seed_digit f, seed_digit g;
