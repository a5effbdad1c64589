// X (evdev) keycodes to set 1 scan codes, row by row.
#include "platform/keycodes.h"

#include <gtest/gtest.h>

TEST(Keycodes, EveryRowOfTheTable)
{
    struct Row {
        uint32_t x;
        uint32_t scancode;
        const char *key;
    };
    const Row rows[] = {
        {0, 0, "below the X range"},  {8, 0, "evdev 0"},         {9, 0x01, "Escape"},
        {10, 0x02, "1"},              {22, 0x0e, "Backspace"},   {23, 0x0f, "Tab"},
        {24, 0x10, "Q"},              {36, 0x1c, "Return"},      {37, 0x1d, "left Ctrl"},
        {38, 0x1e, "A"},              {50, 0x2a, "left Shift"},  {62, 0x36, "right Shift"},
        {63, 0x37, "keypad *"},       {64, 0x38, "left Alt"},    {65, 0x39, "Space"},
        {66, 0x3a, "Caps Lock"},      {67, 0x3b, "F1"},          {76, 0x44, "F10"},
        {77, 0x45, "Num Lock"},       {78, 0x46, "Scroll Lock"}, {79, 0x47, "keypad 7"},
        {91, 0x53, "keypad ."},       {92, 0, "evdev 84"},       {94, 0x56, "102nd key"},
        {95, 0x57, "F11"},            {96, 0x58, "F12"},         {97, 0x73, "RO"},
        {100, 0x79, "Henkan"},        {101, 0x70, "Katakana/Hiragana"}, {102, 0x7b, "Muhenkan"},
        {104, 0x11c, "keypad Enter"}, {105, 0x11d, "right Ctrl"}, {106, 0x135, "keypad /"},
        {107, 0x137, "Print"},        {108, 0x138, "right Alt"}, {110, 0x147, "Home"},
        {111, 0x148, "Up"},           {112, 0x149, "Page Up"},   {113, 0x14b, "Left"},
        {114, 0x14d, "Right"},        {115, 0x14f, "End"},       {116, 0x150, "Down"},
        {117, 0x151, "Page Down"},    {118, 0x152, "Insert"},    {119, 0x153, "Delete"},
        {121, 0x120, "Mute"},         {122, 0x12e, "Volume Down"}, {123, 0x130, "Volume Up"},
        {124, 0x15e, "Power"},        {125, 0x59, "keypad ="},   {127, 0x146, "Pause"},
        {129, 0x7e, "keypad ,"},      {130, 0x72, "Hangul"},     {131, 0x71, "Hanja"},
        {132, 0x7d, "Yen"},           {133, 0x15b, "left Windows"}, {134, 0x15c, "right Windows"},
        {135, 0x15d, "Menu"},         {191, 0x64, "F13"},        {193, 0x66, "F15"},
        {93, 0x76, "Zenkaku/Hankaku"}, {98, 0x78, "Katakana"},   {99, 0x77, "Hiragana"},
        {148, 0x121, "Calculator"},   {163, 0x16c, "Mail"},      {166, 0x16a, "Browser Back"},
        {167, 0x169, "Browser Forward"}, {171, 0x119, "Next Track"}, {172, 0x122, "Play/Pause"},
        {173, 0x110, "Previous Track"}, {174, 0x124, "Stop"},    {180, 0x132, "Browser Home"},
        {181, 0x167, "Browser Refresh"}, {225, 0x165, "Browser Search"},
        {255, 0, "unknown"},          {100000, 0, "absurd"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(kstv_x11_keycode_to_scancode(row.x), row.scancode) << row.key << " (X keycode " << row.x << ")";
}
