#pragma once
// CTimeZone: runs a test with the TZ variable set to a zone of its choosing (reports and time
// lines are written in local time) and puts the old value back when it goes.
// Process-wide: only for tests that run one at a time within their process.

#include <cstdlib>
#include <ctime>
#include <string>

namespace kestrel::test {

class CTimeZone {
public:
    explicit CTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            m_old = old;
            m_bHad = true;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~CTimeZone() {
        if (m_bHad) {
            ::setenv("TZ", m_old.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    CTimeZone(const CTimeZone&) = delete;
    CTimeZone& operator=(const CTimeZone&) = delete;

private:
    std::string m_old;
    bool m_bHad = false;
};

} // namespace kestrel::test
