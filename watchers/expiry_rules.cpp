#include "watchers/expiry_rules.h"

#include <optional>

#include "service/number_text.h"
#include "service/token_mask.h"
#include "service/value_text.h"

namespace kavori {

ExpiryVerdict judgeDaysLeft(const std::string& token, const nlohmann::json& daysLeft) {
    const std::string text = valueText(daysLeft);
    // This check must precede the numeric one: a text of "-0.5" means expired, while cutting
    // toward zero would make it 0 and merely ending soon.
    if (text.find('-') != std::string::npos) {
        return {ExpiryVerdict::Kind::Expired,
                "[" + maskToken(token) + ":ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"};
    }
    const std::optional<long long> whole = wholeNumberValue(daysLeft);
    if (!whole) {
        return {ExpiryVerdict::Kind::Unusable, {}};
    }
    // The cut value is compared but the original text is shown: 2.9 counts as 2 and still warns.
    if (*whole <= 2) {
        return {ExpiryVerdict::Kind::EndingSoon,
                "[" + maskToken(token) + ":SẮP HẾT HẠN, CÒN " + text + " NGÀY]"};
    }
    return {ExpiryVerdict::Kind::Nothing, {}};
}

}  // namespace kavori
