-- Wireshark dissector for the USB test board's protocol on endpoint 1
-- (vendor 04d8, product 000c): every packet is a command code, a count and
-- data, and a reply repeats its request's code.
--
-- Installed where Wireshark loads global Lua plugins (`tshark -G folders`),
-- or loaded by hand: `wireshark -X lua_script:usbboard.lua capture.pcap`.
-- Filter on `usbboard`, on a command (`usbboard.command == 0x04`), on the
-- firmware version (`usbboard.version == "2.15"`), or on the warnings
-- (`usbboard.reply.wrong_code`, `usbboard.reply.unrequested`).

-- Loaded twice (installed, and again with -X lua_script): the first stays.
-- Every plugin shares one Lua state.
if usbboard_dissector_loaded then
    return
end
usbboard_dissector_loaded = true

local proto = Proto("usbboard", "USB test board")

local CMD_VERSION, CMD_DATA, CMD_LED = 0x00, 0x04, 0x06
local names = {
    [CMD_VERSION] = "Version",
    [CMD_DATA] = "Data test",
    [CMD_LED] = "LED 3",
}

local f = proto.fields
f.reply = ProtoField.bool("usbboard.reply", "Reply")
f.command = ProtoField.uint8("usbboard.command", "Command", base.HEX, names)
f.name = ProtoField.string("usbboard.name", "Name")
f.count = ProtoField.uint8("usbboard.count", "Count", base.DEC)
f.data = ProtoField.bytes("usbboard.data", "Data")
f.data_length = ProtoField.uint32("usbboard.data.length", "Data length", base.DEC)
f.led = ProtoField.uint8("usbboard.led", "LED 3", base.DEC)
f.led_on = ProtoField.bool("usbboard.led.on", "LED 3 on")
f.version = ProtoField.string("usbboard.version", "Firmware version")
f.version_major = ProtoField.uint8("usbboard.version.major", "Major", base.DEC)
f.version_minor = ProtoField.uint8("usbboard.version.minor", "Minor", base.DEC)
f.request_in = ProtoField.framenum("usbboard.request_in", "Request in", base.NONE,
                                   frametype.REQUEST)
f.request_command = ProtoField.uint8("usbboard.request_command", "Request's command",
                                     base.HEX, names)
f.response_in = ProtoField.framenum("usbboard.response_in", "Reply in", base.NONE,
                                    frametype.RESPONSE)

local wrong_code = ProtoExpert.new("usbboard.reply.wrong_code",
                                   "Reply's command differs from its request's",
                                   expert.group.SEQUENCE, expert.severity.WARN)
local unrequested = ProtoExpert.new("usbboard.reply.unrequested",
                                    "Reply with no request outstanding",
                                    expert.group.SEQUENCE, expert.severity.WARN)
local truncated = ProtoExpert.new("usbboard.truncated", "Packet shorter than its command",
                                  expert.group.MALFORMED, expert.severity.WARN)
proto.experts = { wrong_code, unrequested, truncated }

-- Where a packet goes, from what the USB dissector sets on every pass: the
-- host on one side, the device's bus.device.endpoint on the other. tshark's
-- first pass builds no tree without a filter, so the pseudo-header's fields
-- (usb.endpoint_address.direction and the like) are not to be had there,
-- and that pass is where the pairing is made. Data from the device is a
-- reply; the board is its bus and device; nil when it is not USB at all.
local function route(pinfo)
    local reply
    if pinfo.p2p_dir == P2P_DIR_RECV then
        reply = true
    elseif pinfo.p2p_dir == P2P_DIR_SENT then
        reply = false
    else
        return nil
    end
    local device = tostring(reply and pinfo.src or pinfo.dst)
    local endpoint = reply and pinfo.src_port or pinfo.dst_port
    return reply, device:match("^(.+)%.%d+$") or device, endpoint
end

-- Pairing, worked out on the first pass and kept per frame for the others:
-- the request outstanding on each board, and what each frame was paired with.
local outstanding = {}
local paired = {}

function proto.init()
    outstanding = {}
    paired = {}
end

local function command_name(code, reply, tvb)
    local name = names[code]
    if not name then
        return string.format("Unknown command 0x%02x", code)
    end
    if code == CMD_LED then
        if not reply and tvb:len() > 2 then
            return tvb(2, 1):uint() ~= 0 and "LED 3 on" or "LED 3 off"
        end
        return name
    end
    return name .. (reply and " reply" or " request")
end

local function pair(pinfo, board, code, reply)
    local number = pinfo.number
    if pinfo.visited or paired[number] then
        return paired[number] or {}
    end
    local entry = {}
    if reply then
        local request = outstanding[board]
        if request then
            entry.request = request.frame
            entry.request_code = request.code
            entry.wrong = request.code ~= code
            paired[request.frame].reply = number
            outstanding[board] = nil
        else
            entry.unrequested = true
        end
    elseif code ~= CMD_LED then
        -- A new request takes the place of one that got no reply; the LED's
        -- command has none and leaves the outstanding request be.
        outstanding[board] = { frame = number, code = code }
    end
    paired[number] = entry
    return entry
end

function proto.dissector(tvb, pinfo, tree)
    local reply, board, endpoint = route(pinfo)
    if tvb:len() == 0 or reply == nil or endpoint ~= 1 then
        return 0
    end
    local code = tvb(0, 1):uint()
    local name = command_name(code, reply, tvb)

    pinfo.cols.protocol = "USBBOARD"
    local root = tree:add(proto, tvb(), "USB test board: " .. name)
    root:add(f.reply, reply):set_generated()
    root:add(f.command, tvb(0, 1))
    root:add(f.name, name):set_generated()
    local info = name

    if tvb:len() >= 2 then
        root:add(f.count, tvb(1, 1))
    end
    if code == CMD_VERSION and reply then
        if tvb:len() >= 4 then
            local minor, major = tvb(2, 1):uint(), tvb(3, 1):uint()
            local version = string.format("%d.%d", major, minor)
            root:add(f.version, tvb(2, 2), version)
            root:add(f.version_minor, tvb(2, 1))
            root:add(f.version_major, tvb(3, 1))
            info = info .. " " .. version
        else
            root:add_proto_expert_info(truncated)
        end
    elseif code == CMD_LED and not reply then
        if tvb:len() >= 3 then
            root:add(f.led, tvb(2, 1))
            root:add(f.led_on, tvb(2, 1):uint() ~= 0):set_generated()
        else
            root:add_proto_expert_info(truncated)
        end
    elseif tvb:len() > 2 then
        root:add(f.data, tvb(2))
        root:add(f.data_length, tvb:len() - 2):set_generated()
        if code == CMD_DATA then
            info = string.format("%s (%d bytes)", info, tvb:len() - 2)
        end
    end

    local entry = pair(pinfo, board, code, reply)
    if entry.request then
        root:add(f.request_in, entry.request):set_generated()
        root:add(f.request_command, entry.request_code):set_generated()
    end
    if entry.reply then
        root:add(f.response_in, entry.reply):set_generated()
    end
    if entry.wrong then
        root:add_proto_expert_info(wrong_code, string.format(
            "Reply's command 0x%02x differs from its request's 0x%02x (frame %d)",
            code, entry.request_code, entry.request))
        info = info .. " [wrong code]"
    elseif entry.unrequested then
        root:add_proto_expert_info(unrequested)
        info = info .. " [no request]"
    end
    pinfo.cols.info = info
    return tvb:len()
end

-- The board's class is vendor-specific (0xff) and its id known when the
-- enumeration was captured; a capture taken by the programs themselves
-- starts after it, where Wireshark knows neither (class 0xffff).
DissectorTable.get("usb.product"):add(0x04d8000c, proto)
DissectorTable.get("usb.bulk"):add(0xffff, proto)
