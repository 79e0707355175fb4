// Test material only: a self-signed certificate for loopback HTTPS peers, made fresh for each test
// run, so that no key pair is ever committed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvek::testing {

struct TlsFiles {
  std::filesystem::path cert;  // PEM; also the CA bundle a client trusts
  std::filesystem::path key;   // PEM, unencrypted
};

// Writes cert.pem and key.pem into `dir`: an EC P-256 key and a certificate valid for a day, for
// the names 127.0.0.1, ::1 and localhost, and `dns_names` ("*.example.test" for a peer that stands
// for hosts of that domain). Aborts the test program on failure.
TlsFiles MakeSelfSigned(const std::filesystem::path& dir, const std::vector<std::string>& dns_names = {});

}  // namespace orvek::testing
