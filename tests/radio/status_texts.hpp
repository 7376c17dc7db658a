/*
 * Each text is an inline const std::string, so every test that includes the header shares one
 * object with no separate definition. The second word is the connected flag. The rest is compared
 * character by character, including the ellipsis and › characters.
 */
#pragma once
// The radio's status events as the page receives them ("status <connected> <text>"), written
// out in full so that a changed character in the program's texts fails the tests.
#include <string>

namespace pelliton::test::status_texts {

inline const std::string kStarting = "status false Starting Bluetooth…";
inline const std::string kLooking =
    "status false Looking for your UV-PRO or UV-50PRO… make sure it's on, Bluetooth is enabled on the radio, and "
    "it's nearby.";
// Both "Meanwhile" texts carry false and say that the search for a radio paired in Bluetooth
// settings with its KISS TNC on goes on while Bluetooth itself is unavailable.
inline const std::string kNoAdapterMeanwhile =
    "status false No Bluetooth adapter found on this computer. Meanwhile, looking for a radio paired in Bluetooth "
    "settings with its KISS TNC on…";
inline const std::string kDidntStartMeanwhile =
    "status false Bluetooth didn't start. Check that Bluetooth is on, and allow Pelliton under System Settings › "
    "Privacy & Security › Bluetooth. Meanwhile, looking for a radio paired in Bluetooth settings with its KISS TNC "
    "on…";
inline const std::string kConnectingUvPro = "status false Connecting to UV-PRO…";
// The only text here that carries true for an established connection rather than for a failed
// send.
inline const std::string kConnectedUvPro = "status true Radio connected: UV-PRO.";
inline const std::string kCouldntConnect = "status false Couldn't connect to the radio. Retrying…";
inline const std::string kCouldntRead = "status false Couldn't read the radio's services. Retrying…";
inline const std::string kNotAccepted =
    "status false The radio didn't accept the connection. Turn it off and on, then try again.";
inline const std::string kNotARadio =
    "status false That device isn't a supported radio. Still looking for your UV-PRO or UV-50PRO…";
// These two carry true, so the page keeps showing the radio as connected after a refused or failed
// transmission.
inline const std::string kRefused =
    "status true The radio refused to transmit (check it's on a data-capable channel).";
inline const std::string kWriteFailed = "status true Radio write failed. Check the radio.";
inline const std::string kReconnecting = "status false Radio disconnected. Reconnecting…";
inline const std::string kOff = "status false Radio off.";

}  // namespace pelliton::test::status_texts
