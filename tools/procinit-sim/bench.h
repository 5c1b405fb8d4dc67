// procinit-sim bench: how long boots and dispatch rounds take on this host.
#pragma once

int RunBench(int repeats);
