// The camera-resolutions policy: which capture sizes the webcam dialog may offer.
#ifndef VIEWER_WEBCAM_CAMERAPOLICY_H
#define VIEWER_WEBCAM_CAMERAPOLICY_H

#include <QString>

/**
 * Whether @p policy allows a mode of @p width x @p height.
 *
 * The policy is a ";"-separated list of "W x H" rules, each side either an
 * exact value or an inclusive "from-to" range ("640x480;320-1280x240-720").
 * An empty policy allows everything. A part that is not a decimal number
 * reads as 0, so a malformed rule allows at most the degenerate size 0 and
 * never widens what the policy allows.
 */
bool checkPolicies(const QString &policy, int width, int height);

#endif
