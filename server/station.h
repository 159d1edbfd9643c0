// The station protocol: one poll of the RS500 over USB HID, from opening it to closing it.
#pragma once

// One poll: opens the station, sends the request, hands the reply to the evaluation, closes the
// station and notes when the poll ended. 0 to go on, or the server's exit status: 2 when the HID
// library fails to start, 3 when the station cannot be opened.
int poll_station();
