CREATE TABLE IF NOT EXISTS {{fwver_mismatch}} (
  `ap_ver` varchar(32) NOT NULL COMMENT 'AP版本',
  `mcu_ver` varchar(32) NOT NULL COMMENT 'MCU版本',
  `full_ver` varchar(32) NOT NULL DEFAULT '' COMMENT '大版本号（人为设定）',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) COMMENT '创建时间',
  PRIMARY KEY (`ap_ver`,`mcu_ver`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='失配固件版本记录'
