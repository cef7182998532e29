// A 1024-bit RSA test key as bare base64 bodies (PKCS#8 private, PKIX public), for tests and
// channel simulators only.
#pragma once

namespace brisend::chansign::testkey {

inline constexpr const char kPri[] =
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAKPVHEqkfqhIq97CUpB3x5pJo+BHB3g9+"
    "Auq6UV4V4KBpOjDnN26kz9nriBknv/"
    "bux09FRukLRw2JAkyzFuOEKSX2KVuW91Fadi2VclKI19yHj0DMMuC2AEYpdrxNwvgbm015EkIfQ0iochxaArQ9xwse3AQN"
    "o299oc/2VSm45HdAgMBAAECgYEAjFV6o3Fd0LZXCju3z2nafw1/IxiUjGnAc/YVVN1tUCvO31bXopIzmQctfy/RhmZoU/"
    "ZDg2bRAS5bFcn+hJofJA62mqPw6u//MaMLdzFxcl700Nad2gp2hIjwhe6Iz/"
    "TFGThQgbBIvovagyCWX3pCO6s1vYOlssDzadH53JbRkj0CQQDSfpzeQAQaSIPes0WWjxJ+Ag0iZhI+"
    "qcBwB56qHoLyYkhGYN6UfFjjDkZ/T53irCO74X2qs8Z57yP9KJpZAZdnAkEAx0AUTsVuhI1OgKEBASazKmiN5S9R/"
    "15BBqVmdcDOgy1drDD4fQMKK5aYUWOeml3usnRSQZkFhQVmh0hosMRWGwJAHjNyWGUA8bBz0zEPi/"
    "GNKq0qq0PP3FPIu4osVqY4DYTSb96YMN/"
    "CdRloPf3zXkFqgxtwR1yx3m7UUA9STfDvgwJAc8OySNYC0Ta8fpWM3NtcS251ysvEi2d6xl7A+fdsxOBNxWaqaQ+"
    "kEBEuLFOB6dRbhAl7ZSt//npVyJH0aYeZMwJAQT3ewpgRcp8PEl9NikrF3vGFy/"
    "FLXqBbyJ6WD5HSkqLlHfiz1xJYnTsDFXb+p9mVI7HFBSP+OoZNh93rotzSzQ==";
inline constexpr const char kPub[] =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCj1RxKpH6oSKvewlKQd8eaSaPgRwd4PfgLqulFeFeCgaTow5zdupM/"
    "Z64gZJ7/"
    "27sdPRUbpC0cNiQJMsxbjhCkl9ilblvdRWnYtlXJSiNfch49AzDLgtgBGKXa8TcL4G5tNeRJCH0NIqHIcWgK0PccLHtwED"
    "aNvfaHP9lUpuOR3QIDAQAB";

}  // namespace brisend::chansign::testkey
