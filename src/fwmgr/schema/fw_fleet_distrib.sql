CREATE TABLE IF NOT EXISTS {{fw_fleet_distrib}} (
  `distrib` bigint NOT NULL COMMENT '渠道商',
  `model` varchar(64) NOT NULL COMMENT '型号',
  `full_ver` varchar(32) NOT NULL COMMENT '大版本号（空：未对应任何版本）',
  `devices` bigint NOT NULL DEFAULT 0 COMMENT '设备数',
  PRIMARY KEY (`distrib`, `model`, `full_ver`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='各渠道商各型号各版本的设备数'
