// dds_shm: a Fast DDS participant that publishes or subscribes ten samples
// on one topic over the shared-memory transport alone (no UDP), as a ROS 2
// node's middleware does between processes of one machine. Its segments,
// their mutexes and its lock files are all in /dev/shm.
//
//   dds_shm pub   waits for a subscriber, writes samples 1 to 10 reliably,
//                 waits until they are acknowledged; prints "published"
//   dds_shm sub   takes samples for up to ten seconds; prints "received N"
//
// Exit status 0 when the participant could be made, 1 otherwise.
#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <thread>
using namespace eprosima::fastdds::dds;
using namespace eprosima::fastdds::rtps;
struct Sample {
  uint32_t index;
};
class SampleType : public TopicDataType {
 public:
  SampleType() {
    setName("Sample");
    m_typeSize = 4 + 4;
    m_isGetKeyDefined = false;
  }
  bool serialize(void *data, eprosima::fastrtps::rtps::SerializedPayload_t *payload) override {
    auto *s = static_cast<Sample *>(data);
    eprosima::fastcdr::FastBuffer buf(reinterpret_cast<char *>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr ser(buf, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                               eprosima::fastcdr::Cdr::DDS_CDR);
    payload->encapsulation =
        ser.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    ser.serialize_encapsulation();
    ser << s->index;
    payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
    return true;
  }
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t *payload, void *data) override {
    auto *s = static_cast<Sample *>(data);
    eprosima::fastcdr::FastBuffer buf(reinterpret_cast<char *>(payload->data), payload->length);
    eprosima::fastcdr::Cdr deser(buf, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                 eprosima::fastcdr::Cdr::DDS_CDR);
    deser.read_encapsulation();
    deser >> s->index;
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void * /*data*/) override {
    return [] { return 8U; };
  }
  void *createData() override { return new Sample(); }
  void deleteData(void *d) override { delete static_cast<Sample *>(d); }
  bool getKey(void * /*data*/, eprosima::fastrtps::rtps::InstanceHandle_t * /*handle*/,
              bool /*force_md5*/) override {
    return false;
  }
};
int main(int argc, char **argv) {
  // A line a write: the other participant writes to the same pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool pub = argc > 1 && strcmp(argv[1], "pub") == 0;
  DomainParticipantQos pq;
  pq.transport().use_builtin_transports = false;
  pq.transport().user_transports.push_back(std::make_shared<SharedMemTransportDescriptor>());
  auto *part = DomainParticipantFactory::get_instance()->create_participant(7, pq);
  if (!part) {
    puts("no participant");
    return 1;
  }
  TypeSupport type(new SampleType());
  type.register_type(part);
  auto *topic = part->create_topic("quollex", "Sample", TOPIC_QOS_DEFAULT);
  if (pub) {
    auto *p = part->create_publisher(PUBLISHER_QOS_DEFAULT);
    DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
    wq.reliability().kind = RELIABLE_RELIABILITY_QOS;
    wq.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
    wq.history().kind = KEEP_ALL_HISTORY_QOS;
    auto *w = p->create_datawriter(topic, wq);
    PublicationMatchedStatus st{};
    for (int i = 0; i < 100; ++i) {
      w->get_publication_matched_status(st);
      if (st.current_count > 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (uint32_t i = 1; i <= 10; ++i) {
      Sample s{i};
      w->write(&s);
    }
    w->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(5, 0));
    puts(st.current_count > 0 ? "published" : "published to nobody");
  } else {
    auto *s = part->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    DataReaderQos rq = DATAREADER_QOS_DEFAULT;
    rq.reliability().kind = RELIABLE_RELIABILITY_QOS;
    rq.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
    rq.history().kind = KEEP_ALL_HISTORY_QOS;
    auto *r = s->create_datareader(topic, rq);
    int got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got < 10 && std::chrono::steady_clock::now() < end) {
      Sample smp{};
      SampleInfo info;
      if (r->take_next_sample(&smp, &info) == ReturnCode_t::RETCODE_OK && info.valid_data) {
        ++got;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    printf("received %d\n", got);
  }
  part->delete_contained_entities();
  DomainParticipantFactory::get_instance()->delete_participant(part);
  return 0;
}
