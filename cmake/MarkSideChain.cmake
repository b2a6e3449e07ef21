# Run once JUCE has written an LV2 bundle's dsp.ttl: marks its side-chain input (the second input
# group, which JUCE names but does not mark) as LV2 describes one: each of its ports
# lv2:isSideChain, and the group pg:sideChainOf the main input.
#   cmake -DTTL=<bundle>/dsp.ttl -P MarkSideChain.cmake
file(READ "${TTL}" ttl)
if(NOT ttl MATCHES "isSideChain")
    string(REPLACE "\tpg:group plug:input_group_2 ;\n"
                   "\tpg:group plug:input_group_2 ;\n\t\tlv2:portProperty lv2:isSideChain ;\n" ttl "${ttl}")
    string(REPLACE "plug:input_group_2\n\ta pg:InputGroup ;\n"
                   "plug:input_group_2\n\ta pg:InputGroup ;\n\tpg:sideChainOf plug:input_group_1 ;\n" ttl "${ttl}")
    file(WRITE "${TTL}" "${ttl}")
endif()
