#pragma once
// The read side shared by the chunked AEAD layers (Shadowsocks, VMess): ciphertext read from the
// lower stream, opened straight into the caller's buffer; only the chunk that does not fit is
// opened into a spill buffer, whose head fills the caller's buffer and whose rest leads the next
// read.
#include "outbound/crypto.h"

#include <asio/buffer.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace clash {

class OpenedChunks {
public:
    // Hands up what the last read left in the spill buffer. True when the caller's buffer is
    // full: a full buffer tells the relay to grow its own.
    bool takeSpill(uint8_t *out, size_t room, size_t &written)
    {
        if (m_spillPos == m_spill.size())
            return false;
        const size_t n = std::min(room - written, m_spill.size() - m_spillPos);
        std::memcpy(out + written, m_spill.data() + m_spillPos, n);
        written += n;
        m_spillPos += n;
        if (m_spillPos == m_spill.size()) {
            m_spill.clear();
            m_spillPos = 0;
        }
        return written == room;
    }

    bool hasCiphertext() const { return m_inPos < m_inEnd; }
    // A chunk opened into the spill buffer waits to be handed up.
    bool spilled() const { return !m_spill.empty(); }

    // Opens the buffered ciphertext with `opener` (anything with open(data, size, PlainSink&)
    // that answers std::string::npos on bytes that do not open). False on such bytes.
    template <class Opener>
    bool open(Opener &opener, uint8_t *out, size_t room, size_t &written)
    {
        crypto::PlainSink sink;
        sink.out = out + written;
        sink.room = room - written;
        sink.spill = &m_spill;
        const size_t used = opener.open(m_in.data() + m_inPos, m_inEnd - m_inPos, sink);
        if (used == std::string::npos)
            return false;
        m_inPos += used;
        written += sink.written;
        return true;
    }

    // Where the next read from the lower stream goes (all ciphertext before it is opened).
    asio::mutable_buffer readBuffer()
    {
        if (m_in.size() < kFirstReadSize)
            m_in.resize(kFirstReadSize);
        return asio::buffer(m_in);
    }

    // `n` bytes arrived in readBuffer(); a read that filled it doubles it for the next one.
    void received(size_t n)
    {
        m_inPos = 0;
        m_inEnd = n;
        if (n == m_in.size() && m_in.size() < kMaxReadSize)
            m_in.resize(m_in.size() * 2);
    }

    // Moves the unopened ciphertext to the end of `header`, for a layer whose answer starts
    // with a header read apart.
    void moveTo(std::vector<uint8_t> &header)
    {
        header.insert(header.end(), m_in.data() + m_inPos, m_in.data() + m_inEnd);
        m_inPos = m_inEnd = 0;
    }

    // Ciphertext that came with a header read apart, opened like the rest.
    void putCiphertext(const uint8_t *data, size_t size)
    {
        if (m_in.size() < size)
            m_in.resize(size);
        std::memcpy(m_in.data(), data, size);
        m_inPos = 0;
        m_inEnd = size;
    }

private:
    static constexpr size_t kFirstReadSize = 4096;
    static constexpr size_t kMaxReadSize = 256 * 1024;

    std::vector<uint8_t> m_in;
    size_t m_inPos = 0; // m_in[m_inPos, m_inEnd) is read but not yet opened
    size_t m_inEnd = 0;
    std::vector<uint8_t> m_spill;
    size_t m_spillPos = 0;
};

} // namespace clash
