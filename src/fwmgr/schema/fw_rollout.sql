CREATE TABLE IF NOT EXISTS {{fw_rollout}} (
  `full_ver` varchar(32) NOT NULL COMMENT '分阶段发布的大版本号',
  `prev_ver` varchar(32) NOT NULL DEFAULT '' COMMENT '设置时的公版（阶段外的设备继续获得它）',
  `stages` varchar(400) NOT NULL COMMENT '阶段：百分比:最短秒数，以逗号分隔',
  `success_pct` tinyint NOT NULL COMMENT '进入下一阶段的成功比例',
  `error_pct` tinyint NOT NULL COMMENT '暂停的失败比例',
  `stage` int NOT NULL DEFAULT 0 COMMENT '当前阶段（从0起）',
  `state` tinyint NOT NULL DEFAULT 0 COMMENT '0=进行中;1=已暂停;2=已完成;3=已中止',
  `stage_at` datetime(3) NOT NULL COMMENT '当前阶段开始（或恢复）的时间',
  `base_offered` bigint NOT NULL DEFAULT 0 COMMENT '阶段开始时的提供次数',
  `base_succeeded` bigint NOT NULL DEFAULT 0 COMMENT '阶段开始时的成功次数',
  `base_failed` bigint NOT NULL DEFAULT 0 COMMENT '阶段开始时的失败次数',
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`full_ver`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件分阶段发布'
