/*
 * Mail clients on this machine are accepted by one listener thread and then served with blocking
 * reads and writes, each on a thread of its own. SetActive binds the sockets and starts the
 * listener; StartAccept keeps an accept pending on each open acceptor, Launch starts the
 * connection's thread, and Serve passes lines to a session and writes its replies back. The list
 * of connections is guarded by mutex_, while Events and Limits are read without a lock and must be
 * set before activation. Stop ends the listener first, so no connection can be added while it
 * winds up the rest.
 */
#include "mail/SmtpServer.h"

#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <system_error>

#include "mail/LineChannel.h"
#include "mail/MailErrors.h"
#include "config/SocketErrors.h"

namespace tarvo::mail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::size_t kCommandLineMax = 4096;   // RFC 5321 4.5.3.1.4 asks for 512
constexpr std::size_t kDataLineMax = 1u << 20;  // scripts do not wrap long lines
constexpr std::chrono::milliseconds kReplyWrite{std::chrono::seconds(30)};
}  // namespace

// Shared by the pending accept, the list and the connection's own thread. cancel stands before
// channel, which holds its address and so must be destroyed first.
struct TIdSMTPServer::TConnection {
  TCancel cancel;
  TLineChannel channel{&cancel};
  std::thread thread;
  std::atomic<bool> finished{false};
};

TIdSMTPServer::TIdSMTPServer() : v4_(io_), v6_(io_), hostName_(LocalHostName()) {}

TIdSMTPServer::~TIdSMTPServer() { Stop(); }

void TIdSMTPServer::SetActive(bool active) {
  if (!active) return Stop();
  if (Active()) return;
  Bind();
  // After an earlier Stop the context is in its stopped state, and run() would return at once
  // without this.
  io_.restart();
  // The accepts are queued before the thread starts, since run() returns as soon as it has no
  // work.
  StartAccept(v4_);
  if (v6_.is_open()) StartAccept(v6_);
  listener_ = std::thread([this] { io_.run(); });
}

void TIdSMTPServer::Bind() {
  boost::system::error_code ec;
  // Closes both acceptors before throwing, so a failed start leaves no port held and can be tried
  // again.
  auto fail = [this] {
    boost::system::error_code ignored;
    v4_.close(ignored);
    v6_.close(ignored);
    throw tarvo::config::EIdCouldNotBindSocket();
  };
  v4_.open(tcp::v4(), ec);
  if (ec) fail();
  v4_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Loopback only: the receiver takes mail from this machine's scripts alone, so no other
  // address needs to reach the port at all.
  v4_.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(DefaultPort)}, ec);
  if (!ec) v4_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail();
  // With DefaultPort 0 the system picks a port; it is read back here so that IPv6 listens on the
  // same number.
  port_ = v4_.local_endpoint().port();

  // IPv6 where the system offers it; v6_only keeps IPv4 peers on the IPv4 listener so
  // that their address reads "127.0.0.1", not a mapped form.
  v6_.open(tcp::v6(), ec);
  if (ec) return;
  v6_.set_option(asio::ip::v6_only(true), ec);
  v6_.set_option(tcp::acceptor::reuse_address(true), ec);
  v6_.bind({asio::ip::address_v6::loopback(), static_cast<unsigned short>(port_)}, ec);
  // A port taken on ::1 fails the whole start, whereas other IPv6 errors merely leave the receiver
  // on IPv4 alone.
  if (ec == asio::error::address_in_use) fail();
  if (!ec) v6_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) v6_.close(ec);
}

void TIdSMTPServer::StartAccept(tcp::acceptor& acceptor) {
  auto connection = std::make_shared<TConnection>();
  acceptor.async_accept(connection->channel.Socket(),
                        [this, &acceptor, connection](const boost::system::error_code& ec) {
                          // Not accepting again is what lets run() return and Stop's join finish.
                          // The is_open test catches an accept that completed just before the
                          // close.
                          if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
                          if (!ec) Launch(connection);
                          StartAccept(acceptor);
                        });
}

void TIdSMTPServer::Launch(const std::shared_ptr<TConnection>& connection) {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    // Finished threads are collected here, when the next connection arrives, or in Stop. The join
    // must come before the erase: destroying a std::thread that is still joinable ends the
    // program.
    if ((*it)->finished) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  // Counted after the clean-up, so finished connections take no place. With a limit of 2 and two
  // still running, the third gets the 421 and never enters the list.
  if (connections_.size() >= MaxConnections) {
    // A plain blocking send of one short reply; the socket buffer takes it at once.
    boost::system::error_code ec;
    connection->channel.Socket().send(
        asio::buffer(std::string_view("421 4.7.0 Too many connections, try again later\r\n")), 0,
        ec);
    connection->channel.Close();
    return;
  }
  try {
    connection->thread = std::thread([this, connection] {
      Serve(*connection);
      connection->finished = true;
    });
  } catch (const std::system_error&) {
    // No thread to be had: the client sees the connection close and may retry.
    connection->channel.Close();
    return;
  }
  // Added only once its thread runs, and under the same lock, so Stop never finds a half-started
  // entry.
  connections_.push_back(connection);
}

void TIdSMTPServer::Serve(TConnection& connection) {
  TLineChannel& channel = connection.channel;
  TIdSMTPServerContext context;
  context.PeerAddress = channel.RemoteAddress();
  context.LocalAddress = channel.LocalAddress();
  context.Cancel = &connection.cancel;
  try {
    if (Events.OnConnect) Events.OnConnect(context);
    if (context.Disconnect) return channel.Close();
    TSmtpSession session(Events, context, ServerName, hostName_, Limits);
    channel.Write(session.Greeting(), kReplyWrite);
    while (!session.Closing()) {
      bool truncated = false;
      bool crlf = true;
      // The limit is chosen anew for each line, as the session moves between commands and message
      // data.
      const std::string line = channel.ReadLine(session.InData() ? kDataLineMax : kCommandLineMax,
                                                IdleTimeout, &truncated, &crlf);
      const std::string reply = session.Line(line, truncated, crlf);
      if (!reply.empty()) channel.Write(reply, kReplyWrite);
    }
  } catch (const ETimeout&) {
    // A connection cancelled by Stop gets no idle message, which would only delay the shutdown.
    if (!connection.cancel.Cancelled()) {
      try {
        channel.Write("421 4.4.2 Idle time-out, closing connection\r\n", std::chrono::seconds(5));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    // The client went away or broke the connection; nothing is left to answer.
  }
  channel.Close();
}

void TIdSMTPServer::Stop() {
  if (listener_.joinable()) {
    // Closing is posted so that the listener thread does it: an acceptor must not be used from two
    // threads at once.
    asio::post(io_, [this] {
      boost::system::error_code ec;
      v4_.close(ec);
      v6_.close(ec);
    });
    listener_.join();
  }
  boost::system::error_code ec;
  v4_.close(ec);
  v6_.close(ec);
  std::list<std::shared_ptr<TConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    // The list is emptied under the lock but joined outside it.
    connections.swap(connections_);
  }
  // All are cancelled before the first join, so they wind down side by side: ten that need a
  // second each take about one second, not ten. Stop must not be called from a connection's
  // thread, which would then join itself.
  for (auto& c : connections) c->cancel.Cancel();
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
}

}  // namespace tarvo::mail
