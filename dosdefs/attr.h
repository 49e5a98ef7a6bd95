// The DOS file attribute bits, of a directory entry and of a search.
#pragma once
#include <stdint.h>

const uint8_t ATTR_READONLY = 0x01;
const uint8_t ATTR_HIDDEN = 0x02;
const uint8_t ATTR_SYSTEM = 0x04;
const uint8_t ATTR_VOLUME = 0x08;
const uint8_t ATTR_DIRECTORY = 0x10;
const uint8_t ATTR_ARCHIVE = 0x20;
const uint8_t ATTR_DEVICE = 0x40; // a find first's entry for a character device's name
