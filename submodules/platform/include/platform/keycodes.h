/* Key codes of the host keyboard as the guest wants them: PC/AT set 1 scan
 * codes, with 0x100 added for the keys that the keyboard sends behind an
 * 0xE0 prefix (Pause is 0x146). */
#ifndef KSTV_PLATFORM_KEYCODES_H
#define KSTV_PLATFORM_KEYCODES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The set 1 scan code of an X keycode of the evdev keyboard model (the
 * kernel's key number plus 8); 0 for a key set 1 has no code for. */
uint32_t kstv_x11_keycode_to_scancode(uint32_t x_keycode);

#ifdef __cplusplus
}
#endif

#endif
