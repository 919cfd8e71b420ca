CREATE TABLE IF NOT EXISTS {{fw_fleet}} (
  `model` varchar(64) NOT NULL COMMENT '型号',
  `full_ver` varchar(32) NOT NULL COMMENT '大版本号（空：未对应任何版本）',
  `devices` bigint NOT NULL DEFAULT 0 COMMENT '设备数',
  PRIMARY KEY (`model`, `full_ver`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='各型号各版本的设备数'
