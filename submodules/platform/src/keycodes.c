/* X (evdev) keycodes to PC/AT set 1 scan codes. The kernel numbers the keys
 * of the main block, the function keys F1-F12 and the numeric keypad with
 * their set 1 codes; the rest comes from the table below. */
#include "platform/keycodes.h"

struct kstv_key_row {
    uint16_t evdev;
    uint16_t scancode;
};

static const struct kstv_key_row kstv_key_rows[] = {
    {85, 0x76},   /* Zenkaku/Hankaku */
    {89, 0x73},   /* RO */
    {90, 0x78},   /* Katakana */
    {91, 0x77},   /* Hiragana */
    {92, 0x79},   /* Henkan */
    {93, 0x70},   /* Katakana/Hiragana */
    {94, 0x7b},   /* Muhenkan */
    {96, 0x11c},  /* keypad Enter */
    {97, 0x11d},  /* right Ctrl */
    {98, 0x135},  /* keypad / */
    {99, 0x137},  /* Print Screen / SysRq */
    {100, 0x138}, /* right Alt (AltGr) */
    {102, 0x147}, /* Home */
    {103, 0x148}, /* Up */
    {104, 0x149}, /* Page Up */
    {105, 0x14b}, /* Left */
    {106, 0x14d}, /* Right */
    {107, 0x14f}, /* End */
    {108, 0x150}, /* Down */
    {109, 0x151}, /* Page Down */
    {110, 0x152}, /* Insert */
    {111, 0x153}, /* Delete */
    {113, 0x120}, /* Mute */
    {114, 0x12e}, /* Volume Down */
    {115, 0x130}, /* Volume Up */
    {116, 0x15e}, /* Power */
    {117, 0x59},  /* keypad = */
    {119, 0x146}, /* Pause */
    {121, 0x7e},  /* keypad , */
    {122, 0x72},  /* Hangul */
    {123, 0x71},  /* Hanja */
    {124, 0x7d},  /* Yen */
    {125, 0x15b}, /* left Windows */
    {126, 0x15c}, /* right Windows */
    {127, 0x15d}, /* Menu */
    {140, 0x121}, /* Calculator */
    {155, 0x16c}, /* Mail */
    {158, 0x16a}, /* Browser Back */
    {159, 0x169}, /* Browser Forward */
    {163, 0x119}, /* Next Track */
    {164, 0x122}, /* Play/Pause */
    {165, 0x110}, /* Previous Track */
    {166, 0x124}, /* Stop */
    {172, 0x132}, /* Browser Home */
    {173, 0x167}, /* Browser Refresh */
    {183, 0x64},  /* F13 */
    {184, 0x65},  /* F14 */
    {185, 0x66},  /* F15 */
    {217, 0x165}, /* Browser Search */
};

uint32_t kstv_x11_keycode_to_scancode(uint32_t x_keycode)
{
    if (x_keycode < 8)
        return 0;
    const uint32_t evdev = x_keycode - 8;
    /* Escape (1) to F10 (68), Num Lock, Scroll Lock and the keypad (69-83),
     * the key left of Z on 102-key boards (86), F11 and F12 (87, 88). */
    if ((evdev >= 1 && evdev <= 83) || (evdev >= 86 && evdev <= 88))
        return evdev;
    for (unsigned i = 0; i < sizeof kstv_key_rows / sizeof kstv_key_rows[0]; i++) {
        if (kstv_key_rows[i].evdev == evdev)
            return kstv_key_rows[i].scancode;
    }
    return 0;
}
