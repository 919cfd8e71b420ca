CREATE TABLE IF NOT EXISTS {{rel_fw}} (
  `id` int NOT NULL AUTO_INCREMENT COMMENT 'ID',
  `full_ver` varchar(32) NOT NULL COMMENT '大版本号',
  `part_ver` varchar(32) NOT NULL COMMENT '小版本号',
  `part_type` varchar(32) NOT NULL COMMENT '固件类型：ap、mcu',
  `model` varchar(32) NOT NULL COMMENT '部件型号: BS1等',
  `fmodel` varchar(32) NULL DEFAULT '' COMMENT '固件型号: F2等',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) COMMENT '创建时间',
  PRIMARY KEY (`id`),
  UNIQUE KEY `full` (`full_ver`,`part_type`,`model`,`fmodel`),
  KEY `idx_model` (`model`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件版本定义'
