CREATE TABLE IF NOT EXISTS {{fw_outcome}} (
  `target` varchar(32) NOT NULL COMMENT '目标版本',
  `step` varchar(32) NOT NULL COMMENT '提供的版本（目标或过渡版本）',
  `offered` bigint NOT NULL DEFAULT 0 COMMENT '提供次数',
  `succeeded` bigint NOT NULL DEFAULT 0 COMMENT '成功次数',
  `failed` bigint NOT NULL DEFAULT 0 COMMENT '失败次数',
  PRIMARY KEY (`target`, `step`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件升级结果计数'
