// COM1 at 0x3F8, 115200 baud 8N1: where everything the core says goes.
#pragma once

#include "platform/types.h"

void SerialInit();
void SerialWrite(char c);
void SerialWrite(const char* text);
