// One field table per record: YAML key, record field name (the logged JSON key) and whether
// the value is a secret that never reaches the log. The reader and the JSON writer both walk
// these tables, so a new field is added in one place.
#pragma once

#include "configs/env_opt.h"

namespace brisend::configs::fields {

// kURL: logged without user info, query and fragment, which may carry credentials.
enum Flag { kPlain = 0, kSecret = 1, kURL = 2 };

template <class F>
void Each(EntityBrand& r, F&& f) {
  f("id", "ID", r.ID, kPlain);
  f("tag", "Tag", r.Tag, kPlain);
  f("name", "Name", r.Name, kPlain);
  f("domain", "Domain", r.Domain, kPlain);
  f("tel", "Tel", r.Tel, kPlain);
  f("client", "Client", r.Client, kPlain);
  f("pfx", "Pfx", r.Pfx, kPlain);
}

template <class F>
void Each(EntityCenter& r, F&& f) {
  f("ip", "IP", r.IP, kPlain);
  f("port", "Port", r.Port, kPlain);
  f("timeout", "Timeout", r.Timeout, kPlain);
  f("password", "Password", r.Password, kSecret);
}

template <class F>
void Each(EntityRedis& r, F&& f) {
  f("addr", "Addr", r.Addr, kPlain);
  f("password", "Pass", r.Pass, kSecret);
  f("db", "DBName", r.DBName, kPlain);
  f("pool_size", "PoolSize", r.PoolSize, kPlain);
  f("pool_timeout", "PoolTimeout", r.PoolTimeout, kPlain);
}

template <class F>
void Each(EntityMysql& r, F&& f) {
  f("host", "Host", r.Host, kPlain);
  f("port", "Port", r.Port, kPlain);
  f("user", "User", r.User, kPlain);
  f("password", "Password", r.Password, kSecret);
  f("schema", "Schema", r.Schema, kPlain);
  f("maxidleconn", "MaxIdleConn", r.MaxIdleConn, kPlain);
  f("maxopenconn", "MaxOpenConn", r.MaxOpenConn, kPlain);
  f("connmaxlifetime", "ConnMaxLifetime", r.ConnMaxLifetime, kPlain);
  f("connmaxidletime", "ConnMaxIdletime", r.ConnMaxIdletime, kPlain);
}

template <class F>
void Each(EntityKafka& r, F&& f) {
  f("topic", "Topic", r.Topic, kPlain);
  f("group", "Group", r.Group, kPlain);
  f("brokers", "Brokers", r.Brokers, kPlain);
}

template <class F>
void Each(EntityRegGive& r, F&& f) {
  f("ext", "Ext", r.Ext, kPlain);
  f("disabled", "Disable", r.Disable, kPlain);
}

template <class F>
void Each(EntitySMS& r, F&& f) {
  f("expire", "Expire", r.Expire, kPlain);
  f("interval", "Interval", r.Interval, kPlain);
  f("daily_limit", "DailyLimit", r.DailyLimit, kPlain);
  f("ten_min_limit", "TenMinLimit", r.TenMinLimit, kPlain);
}

template <class F>
void Each(MiniGameDomains& r, F&& f) {
  f("fixed_domain", "FixedDomain", r.FixedDomain, kPlain);
  f("login_accelerate_domain_suffix", "LoginAccelerateDomainSuffix", r.LoginAccelerateDomainSuffix,
    kPlain);
  f("hall_accelerate_domain_template", "HallAccelerateDomainTemplate",
    r.HallAccelerateDomainTemplate, kPlain);
  f("candidates_template", "CandidatesTemplate", r.CandidatesTemplate, kPlain);
}

template <class F>
void Each(EntityHall& r, F&& f) {
  f("ip", "OuterIP", r.OuterIP, kPlain);
  f("port", "OuterPort", r.OuterPort, kPlain);
  f("inner_ip", "InnerIP", r.InnerIP, kPlain);
  f("inner_port", "InnerPort", r.InnerPort, kPlain);
  f("ids", "IDs", r.IDs, kPlain);
  f("ip_group_url", "IPGroupURL", r.IPGroupURL, kURL);
  f("mini_game_domains", "MiniGameDomains", r.MiniGameDomains, kPlain);
  f("mini_game_agent", "MiniGameAgent", r.MiniGameAgent, kPlain);
  f("kq_test_ip", "KQTestIP", r.KQTestIP, kPlain);
  f("kq_test_port", "KQTestPort", r.KQTestPort, kPlain);
}

template <class F>
void Each(EntityAliOss& r, F&& f) {
  f("bucket", "Bucket", r.Bucket, kPlain);
  f("access_key", "AccessKey", r.AccessKey, kPlain);
  f("access_secret", "AccessSecret", r.AccessSecret, kSecret);
  f("domain", "Domain", r.Domain, kPlain);
  f("document", "Document", r.Document, kPlain);
}

template <class F>
void Each(EntityOrvex& r, F&& f) {
  f("nacos_namespaceid", "Namespace", r.Namespace, kPlain);
  f("nacos_ip", "IP", r.IP, kPlain);
  f("nacos_port", "Port", r.Port, kPlain);
  f("app_name", "AppName", r.AppName, kPlain);
}

template <class F>
void Each(EntityLog& r, F&& f) {
  f("file", "File", r.File, kPlain);
  f("level", "Level", r.Level, kPlain);
}

template <class F>
void Each(EntityCircuitBreaker& r, F&& f) {
  f("retry_timeout", "RetryTimeout", r.RetryTimeout, kPlain);
  f("min_request_account", "MinRequestAccount", r.MinRequestAccount, kPlain);
  f("stat_interval", "StatInterval", r.StatInterval, kPlain);
  f("max_slow_request_ratio", "MaxSlowRequestRatio", r.MaxSlowRequestRatio, kPlain);
  f("max_allow_rt", "MaxAllowRt", r.MaxAllowRt, kPlain);
  f("max_error_ratio", "MaxErrorRatio", r.MaxErrorRatio, kPlain);
}

template <class F>
void Each(EntityPrometheus& r, F&& f) {
  f("open", "Open", r.Open, kPlain);
  f("namespace", "Namespace", r.Namespace, kPlain);
  f("subsystem", "Subsystem", r.Subsystem, kPlain);
  f("port", "Port", r.Port, kPlain);
}

template <class F>
void Each(EntityAlidayu& r, F&& f) {
  f("key", "Key", r.Key, kPlain);
  f("secret", "Secret", r.Secret, kSecret);
  f("product", "Product", r.Product, kPlain);
  f("template", "Template", r.Template, kPlain);
  f("sign", "Sign", r.Sign, kPlain);
  f("endpoint", "Endpoint", r.Endpoint, kURL);
}

template <class F>
void Each(PackMix& r, F&& f) {
  f("encode", "Encode", r.Encode, kSecret);
  f("decode", "Decode", r.Decode, kSecret);
}

template <class F>
void Each(RegBlockIPs& r, F&& f) {
  f("blocked_until", "BlockedUntil", r.BlockedUntil, kPlain);
  f("max_reg_count_per_ip_day", "MaxRegCountPerIPDay", r.MaxRegCountPerIPDay, kPlain);
}

template <class F>
void Each(ChannelAccMergeSetting& r, F&& f) {
  f("reserved_userfrom", "ReservedUserfrom", r.ReservedUserfrom, kPlain);
  f("channel_acc_username_field", "ChannelAccUsernameFiled", r.ChannelAccUsernameFiled, kPlain);
}

template <class F>
void Each(ChannelAccMerge& r, F&& f) {
  f("channels", "Channels", r.Channels, kPlain);
}

template <class F>
void Each(EnvOpt& r, F&& f) {
  f("run_mode", "RunMode", r.RunMode, kPlain);
  f("tcp_port", "TCPPort", r.TCPPort, kPlain);
  f("ws_port", "WsPort", r.WsPort, kPlain);
  f("timeout", "Timeout", r.Timeout, kPlain);
  f("version", "Version", r.Version, kPlain);
  f("deploy_type", "DeployType", r.DeployType, kPlain);
  f("skip_username_reg_bwc", "SkipUsernameRegBWC", r.SkipUsernameRegBWC, kPlain);
  f("open_cmdline", "OpenCmdline", r.OpenCmdline, kPlain);
  f("max_concurrent_request", "MaxConcurrentRequest", r.MaxConcurrentRequest, kPlain);
  f("local_gateway", "LocalGateway", r.LocalGateway, kPlain);
  f("local_name", "LocalName", r.LocalName, kPlain);
  f("brand", "Brand", r.Brand, kPlain);
  f("center", "Center", r.Center, kPlain);
  f("wechat_app_info_redis", "WechatAppInfoRedisOpt", r.WechatAppInfoRedisOpt, kPlain);
  f("business_redis", "BusinessRedisOpt", r.BusinessRedisOpt, kPlain);
  f("mysql", "MysqlOpt", r.MysqlOpt, kPlain);
  f("kafka", "KafkaOpt", r.KafkaOpt, kPlain);
  f("reg_give", "RegGive", r.RegGive, kPlain);
  f("sms", "SMSOpt", r.SMSOpt, kPlain);
  f("hall", "Hall", r.Hall, kPlain);
  f("alioss", "AliOss", r.AliOss, kPlain);
  f("orvex", "Orvex", r.Orvex, kPlain);
  f("log", "LogOpt", r.LogOpt, kPlain);
  f("circuitbreaker", "CircuitBreakerOpt", r.CircuitBreakerOpt, kPlain);
  f("prometheus", "PrometheusOpt", r.PrometheusOpt, kPlain);
  f("allow_guest_login", "AllowGuestLogin", r.AllowGuestLogin, kPlain);
  f("dictionary_url", "DictionaryURL", r.DictionaryURL, kURL);
  f("alidayu", "AlidayuOpt", r.AlidayuOpt, kPlain);
  f("kq_test_user", "KQTestUser", r.KQTestUser, kPlain);
  f("pack_mix", "PackMix", r.PackMix, kPlain);
  f("tp_reg_block_channs", "TPRegBlockChanns", r.TPRegBlockChanns, kPlain);
  f("tp_update_profile_block_channs", "TPUpdateProfileBlockChanns", r.TPUpdateProfileBlockChanns,
    kPlain);
  f("reg_block_ips", "RegBlockIPs", r.RegBlockIPs, kPlain);
  f("channel_acc_merge", "ChannelAccMerge", r.ChannelAccMerge, kPlain);
  f("avatar_allow_hosts", "AvatarAllowHosts", r.AvatarAllowHosts, kPlain);
  f("ca_file", "CAFile", r.CAFile, kPlain);
}

template <class T>
concept Record = requires(T& r) {
  Each(r, [](const char*, const char*, auto&, Flag) {});
};

}  // namespace brisend::configs::fields
