#pragma once
// The instrument's link to the cloud service Pellora, as the instrument
// uses it.
namespace quorral {

class PelloraLink {
public:
    virtual ~PelloraLink() = default;
    // Stops the link: no reconnection, the connection is closed.
    virtual void close() = 0;
    // True while the link's connection with the service is up.
    virtual bool isConnected() const = 0;
};

}  // namespace quorral
