// Environment variables put back as they were when a test ends (their value, or unset), so that a
// test that points the program at its own tools leaves nothing behind for the next one.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <initializer_list>
#include <vector>

namespace pelmar::testing {

class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            m_saved.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
        }
    }
    ~ScopedEnvironment() {
        for (const Saved& saved : m_saved) {
            if (saved.isSet) {
                qputenv(saved.name, saved.value);
            } else {
                qunsetenv(saved.name);
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    struct Saved {
        const char* name;
        bool isSet;
        QByteArray value;
    };
    std::vector<Saved> m_saved;
};

}  // namespace pelmar::testing
