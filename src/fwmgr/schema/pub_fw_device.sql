CREATE TABLE IF NOT EXISTS {{pub_fw_device}} (
  `id` int NOT NULL AUTO_INCREMENT COMMENT 'ID',
  `device_sn` varchar(64) NOT NULL COMMENT '设备序列号',
  `board_sn` varchar(64) NOT NULL COMMENT '主板序列号',
  `full_ver` varchar(32) NOT NULL COMMENT '大版本号',
  `network` varchar(32) NULL DEFAULT '' COMMENT '网络ID',
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_sn` (`device_sn`),
  KEY `idx_board` (`board_sn`),
  KEY `idx_updated` (`updated`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件OTA灰度控制'
