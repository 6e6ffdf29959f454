#pragma once

// Owners of the libcurl handles the notices' transports use.

#include <curl/curl.h>

#include <string>

struct TCurlEasy {
  // Throws std::runtime_error when libcurl cannot make a handle.
  TCurlEasy();
  ~TCurlEasy();
  TCurlEasy(const TCurlEasy &) = delete;
  TCurlEasy &operator=(const TCurlEasy &) = delete;
  CURL *Handle;
};

struct TCurlList {
  TCurlList() = default;
  ~TCurlList();
  TCurlList(const TCurlList &) = delete;
  TCurlList &operator=(const TCurlList &) = delete;
  // Throws std::bad_alloc.
  void Append(const std::string &Text);
  curl_slist *List = nullptr;
};

struct TCurlMulti {
  // Throws std::runtime_error when libcurl cannot make a handle.
  TCurlMulti();
  ~TCurlMulti();
  TCurlMulti(const TCurlMulti &) = delete;
  TCurlMulti &operator=(const TCurlMulti &) = delete;
  CURLM *Handle;
};
