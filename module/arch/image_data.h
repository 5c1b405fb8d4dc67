// Writable static data of the module image. Everything the module keeps in
// writable statics carries this attribute, so that it lies in one section of
// its own: in the firmware image that section belongs to the image's data
// (which does not persist while the image runs in place from flash), and the
// simulated platform restores it before every boot as a fresh load would.
#pragma once

#define MODULE_IMAGE_DATA __attribute__((section("procinit_image_data"), used))
