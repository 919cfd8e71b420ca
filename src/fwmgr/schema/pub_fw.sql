CREATE TABLE IF NOT EXISTS {{pub_fw}} (
  `id` int NOT NULL AUTO_INCREMENT COMMENT 'ID',
  `full_ver` varchar(32) NOT NULL COMMENT '大版本号',
  `public` tinyint NOT NULL DEFAULT 0 COMMENT '状态:0=未测试;1=alpha测试通过;2=beta测试通过;3=公版',
  `memo` text NULL COMMENT '发布说明',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_ver` (`full_ver`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件OTA发布控制'
