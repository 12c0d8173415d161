/*
 * Gives each sign-in provider the name the server expects.
 */
#include "api/api_records.h"

namespace pelmar {

QString socialProviderName(SocialProvider provider) {
    return provider == SocialProvider::apple ? QStringLiteral("apple") : QStringLiteral("google");
}

}  // namespace pelmar
