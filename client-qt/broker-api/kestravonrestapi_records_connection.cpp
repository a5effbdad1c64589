#include "broker-api/kestravonrestapi_records_connection.h"

#include "broker-api/kestravonrestapi.h"

KSTV_JSON_RECORD_IMPL(KestravonRestApi_orva_channel)
KSTV_JSON_RECORD_IMPL(KestravonRestApi_4_0_0_transportParams)
KSTV_JSON_RECORD_IMPL(KestravonRestApi_6_1_0_user)
KSTV_JSON_RECORD_IMPL(KestravonRestApi_6_1_0_transport_data)
KSTV_JSON_RECORD_IMPL(KestravonRestApi_6_1_0_connectionInfoBase)
KSTV_JSON_RECORD_IMPL(KestravonRestApi_4_0_0_connectionInfo)
KSTV_JSON_RECORD_IMPL(KestravonRestApi_4_1_0_preconnectionInfo)
KSTV_JSON_RECORD_IMPL(KestravonRestApi_6_1_0_component_info)
KSTV_JSON_RECORD_IMPL(KestravonRestApi_component_info_response)

namespace {
KSTV_JSON_REGISTER(KestravonRestApi_orva_channel)
KSTV_JSON_REGISTER(KestravonRestApi_4_0_0_transportParams)
KSTV_JSON_REGISTER(KestravonRestApi_6_1_0_user)
KSTV_JSON_REGISTER(KestravonRestApi_6_1_0_transport_data)
KSTV_JSON_REGISTER(KestravonRestApi_6_1_0_connectionInfoBase)
} // namespace

bool KestravonRestApi_4_0_0_connectionInfo::isWebSocketTransport() const
{
    return KestravonRestApi::isWebSocketTransport(transport, !proxy.isEmpty());
}

bool KestravonRestApi_4_0_0_connectionInfo::isRdpTransport() const
{
    return KestravonRestApi::isRdpTransport(transport);
}

bool KestravonRestApi_4_0_0_connectionInfo::isRdsTransport() const
{
    return KestravonRestApi::isRdsTransport(transport, transportParams.provider_type);
}

bool KestravonRestApi_4_0_0_connectionInfo::isQovlTransport() const
{
    return KestravonRestApi::isQovlTransport(transport, transportParams.provider_type);
}

bool KestravonRestApi_4_0_0_connectionInfo::isTerminalServerTransport() const
{
    return KestravonRestApi::isTerminalServerTransport(transport);
}

bool KestravonRestApi_4_0_0_connectionInfo::hasKnownProvider() const
{
    return KestravonRestApi::hasKnownProvider(transport, transportParams.provider_type);
}

QDateTime KestravonRestApi_4_0_0_connectionInfo::proxyExpiredAtTime() const
{
    return KestravonRestApi::parseProxyExpiredAt(proxy_expired_at);
}

bool KestravonRestApi_4_1_0_preconnectionInfo::isRdpProtocol() const
{
    return KestravonRestApi::isRdpTransport(protocol);
}

bool KestravonRestApi_4_1_0_preconnectionInfo::isRdsProtocol() const
{
    return KestravonRestApi::isRdsTransport(protocol, provider_type);
}

bool KestravonRestApi_4_1_0_preconnectionInfo::isQovlProtocol() const
{
    return KestravonRestApi::isQovlTransport(protocol, provider_type);
}

bool KestravonRestApi_4_1_0_preconnectionInfo::isTerminalServerProtocol() const
{
    return KestravonRestApi::isTerminalServerTransport(protocol);
}

bool KestravonRestApi_4_1_0_preconnectionInfo::hasKnownProvider() const
{
    return KestravonRestApi::hasKnownProvider(protocol, provider_type);
}
