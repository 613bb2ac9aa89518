#include "replayrig/instance.h"

#include "replayrig/instance_cimd2.h"
#include "replayrig/instance_ois.h"
#include "replayrig/instance_smpp.h"
#include "replayrig/instance_ucp.h"
#include "replayrig/instance_zrp.h"

instance_t *instance_create(pdu_connector_t *c, int number) {
    auto *in = new instance_t;
    in->connector = c;
    in->no = number;
    vbuf_init0(&in->data_read);
    vbuf_init0(&in->parsed_value);
    switch (c != nullptr ? c->protocol : PROTOCOL_SMPP) {
    case PROTOCOL_ZRP:
        in->data_parser = instance_parse_zrp;
        in->parse_state = INSTANCE_ZRP_WAIT_FOR_STX;
        break;
    case PROTOCOL_UCP:
        in->data_parser = instance_parse_ucp;
        in->parse_state = INSTANCE_UCP_WAIT_FOR_STX;
        break;
    case PROTOCOL_CIMD2:
        in->data_parser = instance_parse_cimd2;
        in->parse_state = INSTANCE_CIMD2_WAIT_FOR_START;
        break;
    case PROTOCOL_OIS:
        in->data_parser = instance_parse_ois;
        in->parse_state = INSTANCE_OIS_READ_HEADER;
        break;
    case PROTOCOL_SMPP:
        in->data_parser = instance_parse_smpp;
        in->parse_state = INSTANCE_SMPP_READ_HEADER;
        break;
    default: in->data_parser = nullptr; break;
    }
    smpp_op_init(&in->smpp_op, in->smpp_buf, sizeof in->smpp_buf);
    ucp_op_init(&in->ucp_op, in->ucp_buf, sizeof in->ucp_buf);
    cimd2_op_init(&in->cimd2_op, in->cimd2_buf, sizeof in->cimd2_buf);
    ois_op_init(&in->ois_op, in->ois_buf, sizeof in->ois_buf);
    return in;
}

void instance_clear_received(instance_t *in) {
    smpp_op_clear(&in->smpp_op);
    ucp_op_clear(&in->ucp_op);
    cimd2_op_clear(&in->cimd2_op);
    ois_op_clear(&in->ois_op);
    smpp_op_init(&in->smpp_op, in->smpp_buf, sizeof in->smpp_buf);
    ucp_op_init(&in->ucp_op, in->ucp_buf, sizeof in->ucp_buf);
    cimd2_op_init(&in->cimd2_op, in->cimd2_buf, sizeof in->cimd2_buf);
    ois_op_init(&in->ois_op, in->ois_buf, sizeof in->ois_buf);
    if (in->parsed_zrp_oh != nullptr) {
        zrp_options_free(in->parsed_zrp_oh);
        in->parsed_zrp_oh = nullptr;
    }
    in->truncated = 0;
}

void instance_free(instance_t *in) {
    if (in == nullptr) return;
    smpp_op_clear(&in->smpp_op);
    ucp_op_clear(&in->ucp_op);
    cimd2_op_clear(&in->cimd2_op);
    ois_op_clear(&in->ois_op);
    if (in->parsed_zrp_oh != nullptr) zrp_options_free(in->parsed_zrp_oh);
    vbuf_freeptr(&in->data_read);
    vbuf_freeptr(&in->parsed_value);
    delete in;
}

void instance_feed(instance_t *in, const void *bytes, size_t len) {
    vbuf_append2(&in->data_read, bytes, static_cast<int>(len));
}

int instance_parse(instance_t *in) {
    if (in == nullptr || in->data_parser == nullptr) return 0;
    return in->data_parser(in);
}
