// Every HOB of the list, from the hand-off HOB to the end, with its bytes.
#pragma once

void ReportHobList();
