// The FCB handle cache: host files opened through File Control Blocks, at most fcb_maxopen of
// them open on the host, in MAXFCBS slots, both limits kept by least-recent use.
#pragma once
#include "platform/platform.h"

const uint16_t MAXFCBS = 20;
// The longest host path there is: path translation refuses any longer one, so a longer name
// never reaches the cache, and a larger slot would only cost resident memory.
const uint16_t FCB_NAMELEN = 80;

struct fcb_entry {
    uint16_t fcb_owner;
    uint16_t fcb_rmt;
    uint16_t fcb_age;
    uint8_t fcb_cycle;
    uint8_t fcb_mode;
    uint8_t fcb_inuse;
    uint8_t fcb_isopen;
    uint16_t fcb_purged; // 100h | the cycle of the opener the last purge took the slot from; 0: none
    char fcb_name[FCB_NAMELEN + 1];
    uint8_t fcb_refs; // the FCBs whose opens share the slot: the last one's close frees it
};

extern fcb_entry fcb_list[MAXFCBS];
extern uint16_t fcb_maxopen;
extern uint16_t fcb_nopen;
extern uint16_t fcb_clock;

void fcb_init();
uint16_t fcb_open(const char* path, uint8_t mode, uint16_t owner, uint16_t* id);
uint16_t fcb_create(const char* path, uint8_t attr, uint16_t owner, uint16_t* id);
uint16_t fcb_find(uint16_t id);
uint16_t fcb_release(uint16_t id);
void fcb_eulogy(uint16_t owner);
void fcb_close_all(); // before unloading: every slot freed, its host file closed
