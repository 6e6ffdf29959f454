#pragma once

// Mail addresses as alerts and the configuration give them: lists of recipients and
// the check that only plain mailboxes reach a relay.

#include <cstddef>
#include <string>
#include <vector>

// Entries of an address list, between commas and semicolons (not those inside a
// quoted display name or angle brackets), without surrounding blanks; empty ones left out.
std::vector<std::string> MailAddressEntries(const std::string &Target);

// The address of one entry: the part in angle brackets when there is one.
std::string MailAddressOf(const std::string &Entry);

// Text without the blanks and tabs around it.
std::string TrimBlanks(const std::string &Text);

// Recipient addresses of a Target text: the entries between commas and semicolons,
// each the part in angle brackets when there is one, without surrounding blanks.
std::vector<std::string> MailAddresses(const std::string &Target);

// The most recipients one alert e-mail may have.
constexpr size_t MaxMailRecipients = 20;

// Throws std::invalid_argument with the reason when Target is not a list of at most
// MaxMailRecipients mailboxes (RFC 5321: local-part@domain or an address literal,
// optionally after a display name and in angle brackets) or holds a control
// character, which could end an SMTP command or a header.
void CheckMailRecipients(const std::string &Target);
