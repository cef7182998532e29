#include "internal/thirdparty/frame/keys.h"

#include <algorithm>
#include <array>

namespace brisend::tp {

namespace {

constexpr std::string_view kTrust = "trust";
constexpr std::string_view kRemote = "remote check";
constexpr std::string_view kRemoteShortcut = "remote check with open-ID shortcut";

constexpr std::array<ChannelKey, 49> kKeys{{
    {"aliphone", "aliphone", "AliPhone", "carrier phone check", "the phone number", ""},
    {"apple", "trust", "Apple", kTrust, "md5 of md5 of uid", ""},
    {"baidu", "baidu", "Baidu", "Baidu pair", "\"baidu\" + uid", ""},
    {"baidunet", "baidunet", "BaiduNet", "Baidu pair", "\"bdn\" + uid", ""},
    {"bdmg", "trust", "BaiduMiniGame", kTrust, "\"bm\" + md5 of openid", ""},
    {"bilibili", "trust", "BiliBili", kTrust, "\"biligame\" + openid", ""},
    {"chigua", "chigua", "ChiGua", kRemote, "uid", ""},
    {"dd", "dd", "Dd", "signed-header pair", "\"dd\" + md5 of the returned open ID", ""},
    {"douyin", "douyin", "Douyin", kRemote, "md5 of the SDK open ID", ""},
    {"douyinh5", "douyinh5", "DouyinH5", kRemoteShortcut, "\"dyh5\" + md5 of openid", ""},
    {"facebook", "trust", "Facebook", kTrust, "\"fb-\" + fid", ""},
    {"gold", "xiaomi", "Xiaomi", "Xiaomi", "\"xiaomi-\" + uid", ""},
    {"h5", "h5", "H5", "signed-header pair", "\"h5\" + md5 of openId", ""},
    {"huawei", "trust", "Huawei", kTrust, "\"hw\" + playerId", ""},
    {"huaweih5", "huaweih5", "HuaweiH5", "Huawei signed player", "\"hw\" + playerId", "huawei"},
    {"hwjos", "huaweijos", "HuaweiJos", "Huawei signed player with open-ID shortcut",
     "\"hw\" + playerId", "huawei"},
    {"hwquickgame", "huaweiquickgame", "HuaweiQuickGame",
     "Huawei signed player with open-ID shortcut",
     "\"hwqg\" + playerId; \"hw\" + playerId on the shortcut", "huawei"},
    {"hxds", "trust", "Hxds", kTrust, "\"hxds\" + uid", ""},
    {"jd", "jdh5", "JingdongH5", kRemote, "\"jd\" + md5 of the ticket", ""},
    {"jl", "jl", "Jl", kRemote, "\"jl\" + md5 of uid", ""},
    {"kayou", "kayou", "Kayou", "kayou group", "\"kayou\" + fid", ""},
    {"kestrix", "kestrix", "Kestrix", "local decryption", "the decrypted open ID", ""},
    {"kuaigame", "trust", "KuaiGame", kTrust, "userID as sent", ""},
    {"kuaishoumul", "kuaishoumul", "KuaiShouMul", kRemote, "the game ID", "kuaigame"},
    {"laiyouxi", "laiyouxi", "Laiyouxi", "kayou group", "\"laiyouxi\" + uid", ""},
    {"letu", "letu", "Letu", "kayou group", "\"letu-\" + openid", ""},
    {"lh", "lh", "Lh", kRemote, "\"lh\" + md5 of the returned open ID", ""},
    {"liantongh5", "liantongh5", "LiantongH5", kRemoteShortcut,
     "\"liantongh5\" + the returned uid; \"liantongh5\" + openid on the shortcut", ""},
    {"login360", "qihu360", "Qihu360", "template URL with open-ID shortcut",
     "\"360\" + the returned name; \"360\" + openid on the shortcut", ""},
    {"meituan", "meituan", "MeiTuan", kRemote, "hexadecimal of the 8-byte user ID", ""},
    {"meizu", "meizu", "Meizu", kRemote, "\"meizu\" + uid", ""},
    {"mih5", "xiaomih5", "XiaomiH5", "Xiaomi", "\"xiaomi-\" + uid", "xiaomi"},
    {"miweb", "xiaomiweb", "Xiaomiweb", "Xiaomi", "\"mi-\" + uid", "xiaomi"},
    {"moston", "moston", "Moston", kRemoteShortcut, "\"mw\" + md5 of the open ID", "moston"},
    {"oppo", "oppo", "Oppo", kRemote, "\"oppo\" + ssoid", ""},
    {"oppomini", "oppomini", "OppoMini", kRemote, "the user name the channel returns", ""},
    {"qihu360", "lenovo", "Lenovo", "always declines", "none", ""},
    {"qq", "qq", "Qq", "Tencent", "\"qq\" + md5 of the open ID", "mobileqq"},
    {"samsang", "samsang", "Samsang", "remote check with a trusted older protocol",
     "\"samsung\" + uid", ""},
    {"toutiao", "toutiao", "Toutiao", kRemote, "\"Tt\" + uid", ""},
    {"ttg", "trust", "ToutiaoGame", kTrust, "\"ttg\" + md5 of open_id", ""},
    {"vivo", "vivo", "Vivo", kRemoteShortcut, "\"vivo\" + openid", ""},
    {"vivoh5", "trust", "VivoH5", kTrust, "\"vv\" + md5 of openid", "vivo"},
    {"wechat", "wechat", "Wechat", "Tencent",
     "\"wx\" + md5 of the open ID; an open ID beginning with \"wx\" unchanged", "wechat"},
    {"wechath5", "wechath5", "WechatH5", "Tencent", "the user name the channel's service returns",
     "wechat"},
    {"xd", "trust", "Xd", kTrust, "\"xd\" + md5 of xduid", ""},
    {"xiaomi", "xiaomi", "Xiaomi", "Xiaomi", "\"xiaomi-\" + uid", ""},
    {"ximi", "ximi", "Ximi", kRemote, "\"ximi\" + the returned numeric uid", ""},
    // ysdk sets the code of "qq" for from "qq" and of "ysdk" for from "wechat".
    {"ysdk", "ysdk", "Ysdk", "Tencent (identity trusted)",
     "\"qq\" or \"wx\" + md5 of openid, by from", "qq|ysdk"},
}};

}  // namespace

std::span<const ChannelKey> ChannelKeys() {
  return kKeys;
}

const ChannelKey* FindChannelKey(std::string_view key) {
  auto it = std::lower_bound(kKeys.begin(), kKeys.end(), key,
                             [](const ChannelKey& k, std::string_view v) { return k.key < v; });
  if (it == kKeys.end() || it->key != key) return nullptr;
  return &*it;
}

}  // namespace brisend::tp
