CREATE TABLE IF NOT EXISTS {{fwmgr_lease}} (
  `name` varchar(64) NOT NULL COMMENT '租约名称',
  `holder` varchar(128) NOT NULL DEFAULT '' COMMENT '持有者',
  `expires` datetime(3) NOT NULL DEFAULT '1970-01-02 00:00:00.000' COMMENT '到期时间',
  `taken` bigint NOT NULL DEFAULT 0 COMMENT '获取次数',
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='后台任务租约'
