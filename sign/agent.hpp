// Signing through an SSH agent, so the secret key never has to be on disk:
// the agent may keep it in memory or on a hardware token. For an
// "ssh-ed25519" key an agent's signature is pure Ed25519 over exactly the
// bytes sent, so the envelope is the same as with a key file.
//
// The client speaks the agent protocol at $SSH_AUTH_SOCK: it lists the
// agent's keys, then asks for one signature per message. It is strict:
// every reply is bounded in length and every field's length is checked;
// anything else is a Failure with one clear line.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/envelope.hpp"
#include "sign/keyfile.hpp"

namespace sign {

// The key of an OpenSSH public key file ("ssh-ed25519 BASE64 comment").
mv::Key readSshPublicKey(const std::string& path);

// The key named on the command line: the 43-character text the verifier
// takes, or else the path of an OpenSSH ssh-ed25519 public key file.
mv::Key publicKeyArgument(const std::string& text);

class AgentKey : public SigningKey {
public:
    // Connects to the agent and checks that it holds `key`.
    explicit AgentKey(const mv::Key& key);
    AgentKey(const AgentKey&) = delete;
    AgentKey& operator=(const AgentKey&) = delete;
    ~AgentKey() override;

    std::string publicKeyText() const override;
    std::string sign(std::string_view message) const override;

private:
    mv::Key key_;
    int socket_;
};

}  // namespace sign
