// The fw_cfg setting opt/procinit/self-test, which turns a boot into a test
// of the ROM itself (reentry, exception, nested-exception, double-fault,
// spoil-after-module).
#pragma once

// True when the setting is exactly name.
bool SelfTestRequested(const char* name);

// True when the fw_cfg setting's text (without a trailing newline) is exactly name.
bool SettingTextIs(const char* setting, const char* name);
