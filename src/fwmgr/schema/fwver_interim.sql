CREATE TABLE IF NOT EXISTS {{fwver_interim}} (
  `full_ver` varchar(32) NOT NULL COMMENT '大版本号',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) COMMENT '创建时间',
  PRIMARY KEY (`full_ver`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件中间版本定义'
