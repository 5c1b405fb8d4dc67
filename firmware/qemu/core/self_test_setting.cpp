#include "core/self_test_setting.h"

#include "core/core_memory.h"
#include "core/fw_cfg.h"

bool SelfTestRequested(const char* name) { return SettingTextIs("opt/procinit/self-test", name); }

bool SettingTextIs(const char* setting, const char* name) {
  FwCfgFile file;
  char text[24] = {};
  if (!FwCfgFind(setting, &file)) return false;
  UINT32 length = FwCfgRead(file, text, sizeof(text) - 1);
  while (length > 0 && (text[length - 1] == 0 || text[length - 1] == '\n')) --length;
  UINT32 wanted = 0;
  while (name[wanted] != 0) ++wanted;
  return length == wanted && CoreEqual(text, name, wanted);
}
