/* The public interface of liborva-client-glib-2.0: include this header only. */
#ifndef SPICE_CLIENT_H
#define SPICE_CLIENT_H

#include "spice-glib-enums.h"
#include "spice-util.h"
#include "spice-option.h"
#include "spice-uri.h"
#include "spice-channel.h"
#include "orva-handover.h"
#include "spice-session.h"
#include "channel-main.h"
#include "channel-display.h"
#include "channel-cursor.h"
#include "channel-inputs.h"
#include "channel-playback.h"
#include "channel-record.h"
#include "channel-port.h"
#include "channel-webdav.h"
#include "spice-audio.h"
#include "qmp-port.h"
#include "channel-smartcard.h"
#include "smartcard-manager.h"
#include "spice-file-transfer-task.h"
#include "orva-types.h"
#include "channel-usbredir.h"
#include "usb-device-manager.h"

#endif
