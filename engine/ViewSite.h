#pragma once
// What a port document asks of its window: the trace view, the settings bar and the child frame
// that holds them, seen from the engine. The Qt view implements it; tests use a recording fake.
// Every member is called on the user-interface thread only.

#include "platform/base/Types.h"

#include <cstdint>
#include <string>

class CKestrelViewSite {
public:
    virtual ~CKestrelViewSite() = default;

    // Display mode: false shows entries as stored (hexadecimal), true as characters.
    bool m_bAsciiData = false;

    // Empties the grid; the next refresh starts again at entry 0.
    virtual void ClearList() = 0;
    // Selects "None" in the settings bar's "Link With" list.
    virtual void SelectNoLink() = 0;
    // Sets the four modem-status check boxes from a GetCommModemStatus word.
    virtual void SetModemStatusChecks(DWORD modemStatus) = 0;
    // The frame's handler of a changed setting: copies the bar's choices into the document,
    // updates its link and saves the settings (applying them when connected).
    virtual void OnSelchangeSettings() = 0;
    // The engine disconnected the port on its own (lost device, refused settings): the Connect
    // button goes back to "&Connect".
    virtual void OnPortDisconnected() = 0;
    // Bytes or line changes received on this port could not be passed on over its link: the
    // target (`target`, its port name) or this port disconnected while they waited for room in
    // the target's queue. nTotal counts all of them since the document was opened.
    virtual void OnForwardingDiscarded(std::uint64_t nTotal, const std::string& target) = 0;
};
